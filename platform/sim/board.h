// The simulated board: the register models at the part's addresses and the virtual CPU clock.
// One instance, board(), sits behind the register seam (hw_read32 / hw_write32) and the delay;
// the emulator maps the same instance into its address space through read() and write().
#ifndef PLATFORM_SIM_BOARD_H
#define PLATFORM_SIM_BOARD_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/sim/clock.h"
#include "platform/sim/gpio_model.h"
#include "platform/sim/iomux_model.h"
#include "platform/sim/peripheral.h"
#include "platform/sim/spi_model.h"
#include "platform/sim/sysctl_model.h"
#include "platform/sim/uart_model.h"

namespace simboard {

class Board {
public:
    // Called after every delay with its cycle count; may throw to end a run from inside it.
    using DelayHook = std::function<void(uint32_t cycles)>;
    // Called for an access no model register claims, after it is counted; may throw to end a run.
    using UnmodelledHook = std::function<void(uint32_t address, unsigned size, bool write)>;

    Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Every model at its reset value, clock at 0, logs and counters cleared. The wiring stays:
    // the attached SPI device, the floating level, the observers and the hooks.
    void powerOnReset();

    // Bus access of `size` 1, 2 or 4 bytes; empty / false when no model register claims the
    // address (counted as unmodelled).
    std::optional<uint32_t> read(uint32_t address, unsigned size = 4);
    bool write(uint32_t address, uint32_t value, unsigned size = 4);

    // The firmware's busy wait: advances the clock by `cycles`, then calls the hook.
    void delay(uint32_t cycles);
    void setDelayHook(DelayHook hook) { delayHook_ = std::move(hook); }
    void setUnmodelledHook(UnmodelledHook hook) { unmodelledHook_ = std::move(hook); }

    Clock &clock() { return clock_; }
    const Clock &clock() const { return clock_; }
    const BusCounters &counters() const { return counters_; }
    void clearLogs();

    SysctlModel &sysctl() { return sysctl_; }
    IomuxModel &iomux() { return iomux_; }
    GpioModel &gpio() { return gpio_; }
    UartModel &uart() { return uart_; }
    SpiModel &spi() { return spi_; }

private:
    Peripheral *decode(uint32_t address);

    Clock clock_;
    BusCounters counters_;
    SysctlModel sysctl_;
    IomuxModel iomux_;
    GpioModel gpio_;
    UartModel uart_;
    SpiModel spi_;
    std::array<Peripheral *, 5> peripherals_;
    DelayHook delayHook_;
    UnmodelledHook unmodelledHook_;
};

// The board behind the register seam and DL_Common_delayCycles.
Board &board();

}  // namespace simboard

#endif
