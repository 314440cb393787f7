// Single-register write and read by chip register address.
#include "platform/delay.h"
#include "sonvira.h"

void registerWrite(byte addr, byte data)
{
    regAddr = addr;
    regData = data;
    const byte checksum = calcChecksum(SRW);
    const byte bufRR[5] = {syncByte, SRW, addr, data, checksum};
    spiSendData(bufRR, sizeof bufRR);
    DL_Common_delayCycles(kRegisterWaitCycles);
}

byte registerRead(byte addr)
{
    regAddr = addr;
    const byte checksum = calcChecksum(SRR);
    const byte buf8[4] = {syncByte, SRR, addr, checksum};
    spiSendData(buf8, sizeof buf8);
    DL_Common_delayCycles(kRegisterWaitCycles);
    // The chip answers with three bytes; the register value is the second.
    spiMosiIdle(3);
    return misoBuf[1];
}
