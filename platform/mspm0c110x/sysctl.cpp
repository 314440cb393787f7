// System control as register writes.
#include "platform/sysctl.h"

#include "platform/mspm0c110x/access.h"

using namespace mspm0;

void DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL level)
{
    hw_write32(kSysctlBase + sysctl::BORTHRESHOLD, static_cast<uint32_t>(level) & sysctl::BORTHRESHOLD_LEVEL_MASK);
    // The new level is applied only by the keyed command.
    hw_write32(kSysctlBase + sysctl::BORCLRCMD, sysctl::BORCLRCMD_KEY | sysctl::BORCLRCMD_GO);
}

void DL_SYSCTL_setSYSOSCFreq(DL_SYSCTL_SYSOSC_FREQ freq)
{
    updateField(kSysctlBase + sysctl::SYSOSCCFG, sysctl::SYSOSCCFG_FREQ_MASK, static_cast<uint32_t>(freq));
}

void DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER divider)
{
    updateField(kSysctlBase + sysctl::MCLKCFG, sysctl::MCLKCFG_MDIV_MASK, static_cast<uint32_t>(divider));
}
