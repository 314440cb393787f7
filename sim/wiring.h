// What every program that runs the firmware on the simulated board sets up around it: the chip
// model wired to SPI0 (or no chip, with the controller-in line floating), and a watch on UART0
// that times each character and cuts the stream into distance lines.
#ifndef SIM_WIRING_H
#define SIM_WIRING_H

#include <functional>
#include <vector>

#include "platform/sim/board.h"
#include "sim/distance_lines.h"
#include "sim/scene.h"
#include "sim/sonvira_chip.h"

namespace sim {

// Resets the chip, gives it its scene and hook (and no power losses), and attaches it, or leaves
// SPI0 without a device with controller-in floating high or pulled low.
void wireChip(simboard::Board &board, SonviraChip &chip, ChipPresence presence, const Scene &scene,
              const ChipFaultHook &faultHook = {});

// Observes UART0 while it lives. Each character is timed when its stop bit has left the wire.
class UartLineWatch {
public:
    struct Hooks {
        std::function<void(const TimedByte &)> onByte;               // every character
        std::function<void(const protocol::DistanceLine &)> onLine;  // every completed 37-byte line
    };
    // keepLogs false: bytes and lines go only to the hooks, and the board's logs are emptied
    // after each line, so long runs stay small.
    UartLineWatch(simboard::Board &board, bool keepLogs, Hooks hooks);
    ~UartLineWatch();
    UartLineWatch(const UartLineWatch &) = delete;
    UartLineWatch &operator=(const UartLineWatch &) = delete;

    size_t lineCount() const { return lineCount_; }

    // What a snapshot keeps of the watch: the framer's state, the bytes and lines kept, the count;
    // restoring it calls no hook.
    struct State {
        LineCollector collector;
        std::vector<TimedByte> bytes;
        size_t lineCount = 0;
        size_t bytesUsed() const;
    };
    State save() const { return {collector_, bytes_, lineCount_}; }
    void restore(const State &state);
    const std::vector<protocol::DistanceLine> &lines() const { return collector_.lines(); }
    const std::vector<TimedByte> &bytes() const { return bytes_; }

private:
    void onChar(const simboard::UartChar &c);

    simboard::Board &board_;
    bool keepLogs_;
    Hooks hooks_;
    LineCollector collector_;
    std::vector<TimedByte> bytes_;
    size_t lineCount_ = 0;
};

}  // namespace sim

#endif
