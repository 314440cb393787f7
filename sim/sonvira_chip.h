// A model of the Sonvira ultrasonic front-end chip as it behaves on the SPI link: it frames and
// checks what the controller sends, keeps the chip's register space, measures a scene given in
// physical units, and answers requests byte for byte, full duplex.
//
// Behaviour that a real chip leaves open and this model fixes:
// - A frame whose bytes are more than kFrameByteTimeout apart is abandoned (counted as
//   incomplete) and the late byte is taken as the start of whatever comes next.
// - The answer to a request starts on the byte clocked right after its checksum byte, however
//   late that comes; an answer not clocked for kReplyTimeout is dropped (counted).
// - Without power the chip hears nothing and drives nothing; when power returns it starts from
//   its power-up state, its register image lost, as after a reset.
// - A measurement (burst-and-listen or listen-only, any preset, plain or broadcast) lasts
//   cycleSeconds() from its frame's checksum byte; listen-only hears the same scene.
// - Constant answers: TNLR = diag, temperature 0x80, noise 0x10; SD = diag, frequency 0x8C,
//   decay 0x40, voltage 0x7C. TEDD answers kDumpSamples envelope samples of the last dump.
// - Every answer ends with a closing byte: the frame checksum (one's-complement sum, inverted)
//   of the answer's bytes before it.
// Frames, codes and checksums are the link's, as protocol/link.h states them.
#ifndef SIM_SONVIRA_CHIP_H
#define SIM_SONVIRA_CHIP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/sim/spi_device.h"
#include "protocol/link.h"
#include "sim/scene.h"

namespace sim {

// One object record as the chip reports it.
struct ObjectRecord {
    uint16_t timeOfFlightUs = 0;  // round trip, microseconds
    uint8_t width = 0;            // 16 us units
    uint8_t amplitude = 0;        // 255 = full scale
};

// One frame as the chip received it (times are the starts of its first and last byte), with
// what it answered.
struct ChipFrame : protocol::Frame {
    uint64_t sequence = 0;       // counts every logged frame from 0
    bool earlyRequest = false;   // a result request that came before the cycle had ended
    std::vector<uint8_t> reply;  // the bytes driven on controller-in while answering this frame
};

// The chip's frame log, oldest first: frames in chunks that copies of the log (a snapshot's) share
// until one of them changes a chunk, so a copy costs the chunk list and the newest chunk.
class FrameLog {
public:
    static constexpr size_t kChunkFrames = 32;

    class const_iterator {
    public:
        const_iterator(const FrameLog *log, size_t index) : log_(log), index_(index) {}
        const ChipFrame &operator*() const { return (*log_)[index_]; }
        const ChipFrame *operator->() const { return &(*log_)[index_]; }
        const_iterator &operator++()
        {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator &other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator &other) const { return index_ != other.index_; }

    private:
        const FrameLog *log_;
        size_t index_;
    };

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const ChipFrame &operator[](size_t index) const
    {
        const size_t at = skip_ + index;
        return (*chunks_[at / kChunkFrames])[at % kChunkFrames];
    }
    const ChipFrame &front() const { return (*this)[0]; }
    const ChipFrame &back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    // The newest frame, to be changed (its chunk made this log's own first).
    ChipFrame &back();
    void push_back(ChipFrame frame);
    void pop_front();
    void clear();
    // The newest frame of that sequence number, to be changed; nullptr when the log holds none.
    ChipFrame *findFromBack(uint64_t sequence);
    // What a copy holds beyond the full chunks it shares: the chunk list and the newest chunk.
    size_t bytes() const;

private:
    using Chunk = std::vector<ChipFrame>;
    Chunk &own(size_t chunk);

    std::vector<std::shared_ptr<Chunk>> chunks_;  // each full but the last
    size_t skip_ = 0;                             // frames of the first chunk dropped
    size_t size_ = 0;
};

struct ChipCounters {
    uint64_t bytesReceived = 0;
    uint64_t framesOk = 0;
    uint64_t badChecksums = 0;
    uint64_t badCodes = 0;
    uint64_t strayBytes = 0;  // bytes between frames that are not a sync byte
    uint64_t incompleteFrames = 0;
    uint64_t measurementsStarted = 0;
    uint64_t measurementsCompleted = 0;
    uint64_t earlyRequests = 0;
    uint64_t dumpsArmed = 0;        // writes that set the dump bit of register 0x40
    uint64_t dumpsRecorded = 0;     // measurement cycles that ran with the dump bit set
    uint64_t repliesSent = 0;       // answers clocked out to their end
    uint64_t repliesAbandoned = 0;  // answers left unclocked past kReplyTimeout
    uint64_t bytesAlteredByFault = 0;
    uint64_t bytesDroppedByFault = 0;
    uint64_t powerLosses = 0;     // times the chip lost power (and with it its register image)
    uint64_t bytesUnpowered = 0;  // bytes clocked while it had none: unheard, and not answered

    uint64_t protocolErrors() const { return badChecksums + badCodes + strayBytes + incompleteFrames; }
};

// What the fault hook sees and may change: one byte on its way into or out of the chip.
struct ChipByteEvent {
    enum class Direction { toChip, fromChip };
    Direction direction = Direction::toChip;
    double seconds = 0;
    uint64_t frameSequence = 0;  // toChip: the frame this byte would belong to; fromChip: the request answered
    int position = 0;            // toChip: index in the frame (0 = sync); fromChip: index in the answer
    uint8_t value = 0;           // may be altered
    bool drop = false;           // toChip: the chip never sees it; fromChip: not driven, sent one filler later
};
using ChipFaultHook = std::function<void(ChipByteEvent &)>;

// A span of virtual time without chip power: from `off` until `on` (infinity: for good). With
// `on` equal to `off` it is a glitch: the chip loses its state at that instant and goes on.
struct PowerLoss {
    double off = 0;
    double on = 0;
};

class SonviraChip : public simboard::SpiDevice {
public:
    static constexpr uint8_t kIdleByte = 0x00;        // what the chip drives when it has nothing to say
    static constexpr uint8_t kDiagnosticByte = 0x40;  // first byte of a register read: no fault flags
    static constexpr double kReplyTimeout = 0.100;
    static constexpr double kDefaultCycleSeconds = 0.070;
    static constexpr int kDumpSamples = 64;

    // Register space.
    static constexpr int kRegisterCount = 256;
    static constexpr uint8_t kEepromBase = 0x00;
    static constexpr uint8_t kTvgBase = kEepromBase + protocol::kTvgBlockOffset;
    static constexpr uint8_t kGainRangeRegister = 0x26;    // DECPL_TEMP; gain range in bits 7..6
    static constexpr uint8_t kDumpControlRegister = 0x40;  // bit 7 arms a dump for the next cycle
    static constexpr uint8_t kThresholdBase = 0x5F;

    // The record of an object: time of flight = round(2 d / 343 m/s) us, saturating.
    static ObjectRecord recordFor(const SceneObject &object);

    SonviraChip();

    // SpiDevice
    uint8_t exchange(uint8_t mosi, double seconds) override;

    // What a snapshot keeps of the chip: all of it, its scene, power losses and frame log
    // included, but the fault hook (its wiring: the wire faults keep their own draws).
    struct State;
    std::shared_ptr<const State> save() const;
    // The chip as it was saved, the fault hook it has now kept.
    void restore(const State &state);

    // Power-up state: registers, result, counters and log cleared; scene, address, hook, power
    // losses and the undriven level kept.
    void reset();
    // Applies the timeouts and a due end of measurement as of `seconds` (e.g. at the end of a run).
    void advanceTo(double seconds);

    // A measurement takes the scene as it stands at the checksum byte of its command.
    void setScene(Scene scene) { scene_ = std::move(scene); }
    const Scene &scene() const { return scene_; }
    void setAddress(uint8_t address) { address_ = address & 0x07; }
    uint8_t address() const { return address_; }
    void setCycleSeconds(double seconds) { cycleSeconds_ = seconds; }
    double cycleSeconds() const { return cycleSeconds_; }
    void setFaultHook(ChipFaultHook hook) { faultHook_ = std::move(hook); }
    // When the chip is without power, in any order; overlapping spans join.
    void setPowerLosses(std::vector<PowerLoss> losses);
    bool powered() const { return powered_; }
    // The same from outside as the run goes, at `seconds` (no earlier than the chip's last byte):
    // unplugged until plugged in again (false when it already was), plugged back in from power-up
    // (false when it was not without power), a glitch of its power (false when it has none). A
    // plan's losses still to come stay planned.
    bool unplug(double seconds);
    bool plug(double seconds);
    bool glitch(double seconds);
    // What controller-in reads while the chip does not drive it (the board's pull on the line).
    void setUndrivenByte(uint8_t value) { undriven_ = value; }
    uint8_t undrivenByte() const { return undriven_; }
    void setFrameLogCapacity(size_t frames);
    // Forgets the frames logged so far, once they are read; the next ones are numbered on.
    void clearFrameLog() { frames_.clear(); }

    const std::array<uint8_t, kRegisterCount> &registers() const { return registers_; }
    uint8_t reg(uint8_t address) const { return registers_[address]; }
    uint8_t gainRange() const { return registers_[kGainRangeRegister] >> 6; }
    // The objects the last completed measurement found, nearest first (at most its count).
    const std::vector<ObjectRecord> &result() const { return result_; }
    // The object count of the last measurement command: the number of records a result request gets.
    uint8_t objectCount() const { return objectCount_; }
    bool measuring() const { return measuring_; }
    // Envelope samples recorded by the last dump (empty before the first).
    const std::vector<uint8_t> &dump() const { return dump_; }
    const ChipCounters &counters() const { return counters_; }
    // The most recent frames, oldest first, at most the log capacity.
    const FrameLog &frames() const { return frames_; }

private:
    void powerUpState();
    void settle(double seconds);
    void receive(uint8_t byte, double seconds);
    void act(ChipFrame &frame, double seconds);
    void startMeasurement(uint8_t count, double seconds);
    std::vector<uint8_t> resultAnswer() const;
    std::vector<uint8_t> dumpAnswer() const;
    void completeMeasurement();
    void startReply(std::vector<uint8_t> body, uint64_t sequence, double seconds);
    ChipFrame &logFrame(protocol::Frame frame);
    uint8_t nextReplyByte(double seconds);
    void storeRegister(uint8_t address, uint8_t value);

    std::array<uint8_t, kRegisterCount> registers_{};
    Scene scene_;
    uint8_t address_ = 0;
    double cycleSeconds_ = kDefaultCycleSeconds;
    ChipFaultHook faultHook_;
    size_t logCapacity_ = 4096;
    uint8_t undriven_ = 0xFF;

    // Power.
    std::vector<PowerLoss> losses_;  // by time of loss
    size_t nextLoss_ = 0;
    bool powered_ = true;
    double poweredAgain_ = 0;

    // Receiver.
    protocol::FrameParser parser_;
    uint64_t nextSequence_ = 0;

    // Answer in progress.
    std::vector<uint8_t> reply_;
    size_t replyPos_ = 0;
    bool replying_ = false;
    uint64_t replySequence_ = 0;
    double lastReplySeconds_ = 0;

    // Measurement.
    bool measuring_ = false;
    double measurementEnd_ = 0;
    bool dumpThisCycle_ = false;
    uint8_t objectCount_ = 1;
    std::vector<ObjectRecord> pendingResult_;
    std::vector<ObjectRecord> result_;
    std::vector<uint8_t> dump_;

    ChipCounters counters_;
    FrameLog frames_;
};

struct SonviraChip::State {
    SonviraChip chip;  // without its fault hook
    // What the copy takes in memory: the frame log's chunks but its newest are shared with the
    // chip and the other snapshots that hold them, and not counted.
    size_t bytes() const;
};

}  // namespace sim

#endif
