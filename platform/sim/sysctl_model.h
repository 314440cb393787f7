// SYSCTL: oscillator frequency, MCLK divider (together the CPU clock) and the brown-out level.
#ifndef PLATFORM_SIM_SYSCTL_MODEL_H
#define PLATFORM_SIM_SYSCTL_MODEL_H

#include "platform/sim/peripheral.h"

namespace simboard {

class SysctlModel : public Peripheral {
public:
    SysctlModel(uint32_t base, Clock &clock, BusCounters &counters);

    uint32_t sysoscHz() const;
    uint32_t mclkDivider() const { return mdiv_ + 1; }  // 1 to 16
    uint32_t cpuHz() const { return sysoscHz() / mclkDivider(); }
    uint32_t borThreshold() const { return borThreshold_; }  // as written, not yet applied
    uint32_t borLevel() const { return borLevel_; }          // applied by BORCLRCMD

protected:
    bool claims(uint32_t offset) const override;
    uint32_t readRegister(uint32_t offset) override;
    void writeRegister(uint32_t offset, uint32_t value) override;
    void resetRegisters() override;

private:
    uint32_t freq_ = 0;
    uint32_t mdiv_ = 0;
    uint32_t borThreshold_ = 0;
    uint32_t borLevel_ = 0;
};

}  // namespace simboard

#endif
