// The simulated board: the register models at the part's addresses and the virtual CPU clock.
// One instance, board(), sits behind the register seam (hw_read32 / hw_write32) and the delay;
// the emulator maps the same instance into its address space through read() and write().
#ifndef PLATFORM_SIM_BOARD_H
#define PLATFORM_SIM_BOARD_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/mspm0c110x/regs.h"
#include "platform/sim/clock.h"
#include "platform/sim/gpio_model.h"
#include "platform/sim/iomux_model.h"
#include "platform/sim/peripheral.h"
#include "platform/sim/spi_model.h"
#include "platform/sim/sysctl_model.h"
#include "platform/sim/uart_model.h"

namespace simboard {

template <class Model>
std::unique_ptr<Peripheral> makeModel(uint32_t base, Clock &clock, BusCounters &counters)
{
    return std::make_unique<Model>(base, clock, counters);
}

// One modelled peripheral: its registers lie in [base, base + span), served by `make`'s model.
struct PeripheralWindow {
    const char *name;
    uint32_t base;
    uint32_t span;
    std::unique_ptr<Peripheral> (*make)(uint32_t base, Clock &clock, BusCounters &counters);
};

// The board's peripheral map: the board decodes through it and the emulator maps its windows.
inline constexpr PeripheralWindow kPeripheralMap[] = {
    {"SYSCTL", mspm0::kSysctlBase, mspm0::kPeripheralSpan, makeModel<SysctlModel>},
    {"IOMUX", mspm0::kIomuxBase, mspm0::kPeripheralSpan, makeModel<IomuxModel>},
    {"GPIOA", mspm0::kGpioaBase, mspm0::kPeripheralSpan, makeModel<GpioModel>},
    {"UART0", mspm0::kUart0Base, mspm0::kPeripheralSpan, makeModel<UartModel>},
    {"SPI0", mspm0::kSpi0Base, mspm0::kPeripheralSpan, makeModel<SpiModel>},
};

// What a snapshot keeps of the board: its clock, the bus's counters and first findings, and each
// model's state in the order of kPeripheralMap.
struct BoardState {
    Clock clock;
    BusCounters counters;
    std::vector<std::unique_ptr<const ModelState>> models;
    size_t bytes() const;
};

class Board {
public:
    // Called after every delay with its cycle count; may throw to end a run from inside it.
    using DelayHook = std::function<void(uint32_t cycles)>;
    // Called for an access no model register claims, after it is counted; may throw to end a run.
    using UnmodelledHook = std::function<void(uint32_t address, unsigned size, bool write)>;
    // Called with the first instance of each rule the part forbids as the access finds it, after
    // the access (with the instruction's address where the caller gave one).
    using FirstUseHook = std::function<void(const RegisterUse &first)>;

    Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Every model at its reset value, clock at 0, logs and counters cleared. The wiring stays:
    // the attached SPI device, the floating level, the observers and the hooks.
    void powerOnReset();
    // How many power-on resets the board has had: its clock began again at each.
    uint64_t powerOnResets() const { return powerOnResets_; }

    // A copy of the board's state as it stands, and that copy put back; the wiring stays.
    BoardState save() const;
    void restore(const BoardState &state);

    // Bus access of `size` 1, 2 or 4 bytes; empty / false when no model register claims the
    // address (counted as unmodelled). `pc`: the instruction making it, where the caller knows it,
    // kept with a forbidden use it is the first of.
    std::optional<uint32_t> read(uint32_t address, unsigned size = 4, std::optional<uint32_t> pc = {});
    bool write(uint32_t address, uint32_t value, unsigned size = 4, std::optional<uint32_t> pc = {});
    // A debugger's read: what read() would return, without its side effects and uncounted.
    std::optional<uint32_t> peek(uint32_t address, unsigned size = 4);

    // The firmware's busy wait: advances the clock by `cycles`, then calls the hook.
    void delay(uint32_t cycles);
    void setDelayHook(DelayHook hook) { delayHook_ = std::move(hook); }
    void setUnmodelledHook(UnmodelledHook hook) { unmodelledHook_ = std::move(hook); }
    void setFirstUseHook(FirstUseHook hook) { firstUseHook_ = std::move(hook); }

    Clock &clock() { return clock_; }
    const Clock &clock() const { return clock_; }
    const BusCounters &counters() const { return counters_; }
    void clearLogs();

    // The model of type `Model` in the map; a logic error when the map has none.
    template <class Model>
    Model &model() const
    {
        for (const auto &p : models_)
            if (auto *m = dynamic_cast<Model *>(p.get())) return *m;
        throw std::logic_error("the peripheral map has no such model");
    }
    // The models in the order of kPeripheralMap.
    const std::vector<std::unique_ptr<Peripheral>> &models() const { return models_; }

    SysctlModel &sysctl() { return sysctl_; }
    IomuxModel &iomux() { return iomux_; }
    GpioModel &gpio() { return gpio_; }
    UartModel &uart() { return uart_; }
    SpiModel &spi() { return spi_; }

private:
    Peripheral *decode(uint32_t address);
    // Which rules had no first instance yet, and after the access the instruction of those it found,
    // each then told to the hook.
    uint32_t unfound() const;
    void noteFound(uint32_t unfoundBefore, std::optional<uint32_t> pc);

    Clock clock_;
    BusCounters counters_;
    std::vector<std::unique_ptr<Peripheral>> models_;
    SysctlModel &sysctl_;  // the CPU clock's source
    IomuxModel &iomux_;
    GpioModel &gpio_;
    UartModel &uart_;
    SpiModel &spi_;
    DelayHook delayHook_;
    UnmodelledHook unmodelledHook_;
    FirstUseHook firstUseHook_;
    uint64_t powerOnResets_ = 0;
};

// The board behind the register seam and DL_Common_delayCycles.
Board &board();

}  // namespace simboard

#endif
