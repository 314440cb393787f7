#include "platform/sim/sysctl_model.h"

#include "platform/mspm0c110x/regs.h"

namespace simboard {

using namespace mspm0::sysctl;

// The oscillator's low-frequency setting of this family; only the base setting is used.
constexpr uint32_t kSysoscLowHz = 4000000u;

SysctlModel::SysctlModel(uint32_t base, Clock &clock, BusCounters &counters) : Peripheral(base, false, clock, counters)
{}

uint32_t SysctlModel::sysoscHz() const { return freq_ == 0 ? kSysoscBaseHz : kSysoscLowHz; }

bool SysctlModel::claims(uint32_t offset) const
{
    return offset == SYSOSCCFG || offset == MCLKCFG || offset == BORTHRESHOLD || offset == BORCLRCMD;
}

uint32_t SysctlModel::readRegister(uint32_t offset)
{
    switch (offset) {
    case SYSOSCCFG: return freq_;
    case MCLKCFG: return mdiv_;
    case BORTHRESHOLD: return borThreshold_;
    default: return 0;  // BORCLRCMD is write only
    }
}

void SysctlModel::writeRegister(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case SYSOSCCFG: freq_ = value & SYSOSCCFG_FREQ_MASK; break;
    case MCLKCFG: mdiv_ = value & MCLKCFG_MDIV_MASK; break;
    case BORTHRESHOLD: borThreshold_ = value & BORTHRESHOLD_LEVEL_MASK; break;
    case BORCLRCMD:
        if ((value & mspm0::pwr::KEY_MASK) != BORCLRCMD_KEY) {
            ++counters_.keyless;
            return;
        }
        if (value & BORCLRCMD_GO) borLevel_ = borThreshold_;
        return;
    }
    clock_.setCpuHz(cpuHz());
}

void SysctlModel::resetRegisters()
{
    freq_ = 0;
    mdiv_ = 0;
    borThreshold_ = 0;
    borLevel_ = 0;
}

}  // namespace simboard
