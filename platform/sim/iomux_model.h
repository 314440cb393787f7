// IOMUX: one PINCM entry per pin, selecting the pin's function and its pad options.
#ifndef PLATFORM_SIM_IOMUX_MODEL_H
#define PLATFORM_SIM_IOMUX_MODEL_H

#include <array>

#include "platform/mspm0c110x/regs.h"
#include "platform/sim/peripheral.h"

namespace simboard {

// One PINCM entry, decoded.
struct PinConfig {
    uint32_t function = 0;   // 0 none, 1 GPIO, others per pin
    bool connected = false;  // the function's output reaches the pad
    bool inputEnabled = false;
    bool pullUp = false;
    bool pullDown = false;
    bool hysteresis = true;  // the field is inverted: 0 means on
    bool openDrain = false;
    bool inverted = false;
};

class IomuxModel : public Peripheral {
public:
    IomuxModel(uint32_t base, Clock &clock, BusCounters &counters);

    // Entry n (1 to 29) serves pin PA(n - 1).
    uint32_t pincm(unsigned n) const { return valid(n) ? pincm_[n - 1] : 0u; }
    PinConfig pin(unsigned n) const;

protected:
    bool claims(uint32_t offset) const override;
    const char *registerName(uint32_t) const override { return "PINCM"; }
    uint32_t readRegister(uint32_t offset) override;
    void writeRegister(uint32_t offset, uint32_t value) override;
    void resetRegisters() override { pincm_.fill(0); }

private:
    // What changes as it runs, for a snapshot.
    template <class Self>
    static auto runFields(Self &m)
    {
        return std::tie(m.pincm_);
    }
    std::unique_ptr<ModelState> saveModel() const override { return saveFields(runFields(*this)); }
    void restoreModel(const ModelState &state) override { restoreFields(runFields(*this), state); }

    static bool valid(unsigned n) { return n >= 1 && n <= mspm0::iomux::kEntries; }
    std::array<uint32_t, mspm0::iomux::kEntries> pincm_{};
};

}  // namespace simboard

#endif
