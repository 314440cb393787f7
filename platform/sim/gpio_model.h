// GPIOA: output latch and output enables, with a log of every change of what the port drives.
#ifndef PLATFORM_SIM_GPIO_MODEL_H
#define PLATFORM_SIM_GPIO_MODEL_H

#include <vector>

#include "platform/sim/register_table.h"

namespace simboard {

// The port's state after a write that changed the latch or the enables; bit k is PAk.
// A pin drives `dout` while its bit in `doe` is set and floats otherwise.
struct GpioChange {
    uint64_t cycle = 0;
    uint32_t dout = 0;
    uint32_t doe = 0;
};

class GpioModel : public RegisterTableModel<GpioModel> {
public:
    GpioModel(uint32_t base, Clock &clock, BusCounters &counters);

    uint32_t dout() const { return dout_; }
    uint32_t doe() const { return doe_; }
    uint32_t drivenHigh() const { return dout_ & doe_; }
    uint32_t drivenLow() const { return ~dout_ & doe_; }

    // Levels the board applies to pins the port does not drive; DIN reads them.
    void setInputLevels(uint32_t levels) { inputLevels_ = levels; }

    // Every change of latch or enables in order, starting from the power-on state (all 0).
    const std::vector<GpioChange> &changes() const { return changes_; }
    void clearLog() override { changes_.clear(); }

protected:
    void resetState() override { update(0, 0); }

private:
    // What changes as it runs, for a snapshot: not the levels the board applies.
    template <class Self>
    static auto runFields(Self &m)
    {
        return std::tie(m.dout_, m.doe_, m.changes_);
    }
    std::unique_ptr<ModelState> saveModel() const override { return saveFields(runFields(*this)); }
    void restoreModel(const ModelState &state) override { restoreFields(runFields(*this), state); }

    static const Register<GpioModel> kRegisters[];

    uint32_t readDin();
    // DOUT and DOE store every bit, so the value written is the value stored.
    void wroteLatchOrEnables(uint32_t value, uint32_t previous)
    {
        if (value != previous) log();
    }
    void setOutputs(uint32_t value, uint32_t) { update(dout_ | value, doe_); }
    void clearOutputs(uint32_t value, uint32_t) { update(dout_ & ~value, doe_); }
    void setEnables(uint32_t value, uint32_t) { update(dout_, doe_ | value); }
    void clearEnables(uint32_t value, uint32_t) { update(dout_, doe_ & ~value); }
    void update(uint32_t dout, uint32_t doe);
    void log();

    uint32_t dout_ = 0;
    uint32_t doe_ = 0;
    uint32_t inputLevels_ = 0;
    std::vector<GpioChange> changes_;
};

}  // namespace simboard

#endif
