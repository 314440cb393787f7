// The measurement application: configure the board, load the presets, then measure the first
// object and report its distance for ever.
#include "board_config.h"
#include "platform/delay.h"
#include "sonvira.h"

double distance = 0.0;

int main()
{
    SYSCFG_DL_init();
    initThresholds(1);
    defaultSonvira(0);
    for (;;) {
        ultrasonicCmd(0, 1);
        DL_Common_delayCycles(kMeasuringWaitCycles);  // the chip's measurement cycle
        pullUltrasonicMeasResult();
        distance = printUltrasonicMeasResult(0);
        uartSend(distance);
    }
}
