// A board configuration that also writes a register no model has: the run must stop on it.
#include "board_config.h"
#include "platform/mspm0c110x/regs.h"

extern "C" void SYSCFG_DL_SYSCTL_init(void) { hw_write32(mspm0::kSysctlBase + 0x1FFC, 1); }
