/* A strong SPI0 set-up written in C, standing in for the board's weak one. */
#include "board_config.h"

int spiInitReplacementCalls = 0;

void SYSCFG_DL_SPI_0_init(void) { ++spiInitReplacementCalls; }
