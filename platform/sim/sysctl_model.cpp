#include "platform/sim/sysctl_model.h"

#include "platform/mspm0c110x/regs.h"

namespace simboard {

using namespace mspm0::sysctl;

// The oscillator's low-frequency setting of this family; only the base setting is used.
constexpr uint32_t kSysoscLowHz = 4000000u;

// Columns: name, write rule, offset, reset, writable, field, onRead, onWrite, data, onPeek (see
// register_table.h).
// clang-format off
const Register<SysctlModel> SysctlModel::kRegisters[] = {
    {"SYSOSCCFG",    kAnyWrite, SYSOSCCFG,    0, SYSOSCCFG_FREQ_MASK,     &SysctlModel::freq_,         nullptr, &SysctlModel::clockChanged},
    {"MCLKCFG",      kAnyWrite, MCLKCFG,      0, MCLKCFG_MDIV_MASK,       &SysctlModel::mdiv_,         nullptr, &SysctlModel::clockChanged},
    {"BORTHRESHOLD", kAnyWrite, BORTHRESHOLD, 0, BORTHRESHOLD_LEVEL_MASK, &SysctlModel::borThreshold_, nullptr, &SysctlModel::clockChanged},
    {"BORCLRCMD",    kAnyWrite, BORCLRCMD,    0, 0,                       nullptr,                     nullptr, &SysctlModel::borClearCommand},
};
// clang-format on

SysctlModel::SysctlModel(uint32_t base, Clock &clock, BusCounters &counters)
    : RegisterTableModel(base, false, clock, counters, kRegisters)
{}

uint32_t SysctlModel::sysoscHz() const { return freq_ == 0 ? kSysoscBaseHz : kSysoscLowHz; }

// Applies the threshold as the brown-out level; only with its key.
void SysctlModel::borClearCommand(uint32_t value, uint32_t)
{
    if ((value & mspm0::pwr::KEY_MASK) != BORCLRCMD_KEY) {
        found(RegisterRule::unkeyedWrite, BORCLRCMD, value, true, true);  // the part's: ignored without its key
        return;
    }
    if (value & BORCLRCMD_GO) borLevel_ = borThreshold_;
}

}  // namespace simboard
