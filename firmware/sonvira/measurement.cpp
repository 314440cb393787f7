// Burst-and-listen, result readout, interpretation of object records and the echo data dump.
#include "platform/delay.h"
#include "platform/spi.h"
#include "sonvira.h"

void ultrasonicCmd(byte cmd, byte numObjUpdate)
{
    // The result buffer holds eight object records; a larger count would overrun the readout.
    if (numObjUpdate > kMaxObjects) {
        numObjUpdate = kMaxObjects;
    }
    numObj = numObjUpdate;

    // The selectors are the power-up codes of the commands, so each one indexes its own variable:
    // P1BL to P2LO for 0 to 3, BC_P1BL to BC_P2LO for 17 to 20.
    const bool plain = cmd <= 3;
    const bool broadcast = cmd >= 17 && cmd <= 20;
    if (!plain && !broadcast) {
        return;
    }
    const byte code = sonviraCommandCodes[cmd];
    const byte checksum = calcChecksum(code);
    const byte bufCmd[4] = {syncByte, code, numObjUpdate, checksum};
    spiSendData(bufCmd, sizeof bufCmd);
}

void pullUltrasonicMeasResult()
{
    const byte checksum = calcChecksum(UMR);
    const byte buf5[3] = {syncByte, UMR, checksum};
    spiSendData(buf5, sizeof buf5);

    // numObj only ever holds what ultrasonicCmd let through; re-clamped so the copy stays in bounds.
    byte objects = numObj;
    if (objects > kMaxObjects) {
        objects = kMaxObjects;
    }
    const byte r = static_cast<byte>(objects * 4 + 1);  // object records and the closing byte
    spiMosiIdle(r);
    for (int i = 0; i < r; i++) {
        ultraMeasResult[1 + i] = misoBuf[i];
    }
}

double printUltrasonicMeasResult(byte umr)
{
    const int speedSound = 343;
    double objReturn = 0.0;
    if (umr >= 3 * kMaxObjects) {
        return objReturn;
    }
    // Object umr / 3 starts at index 4 * (umr / 3) + 1, field umr % 3; the part has no divider.
    byte field = umr;
    byte index = 1;
    while (field >= 3) {
        field -= 3;
        index += 4;
    }
    if (field == 0) {
        const uint16_t objDist = static_cast<uint16_t>(ultraMeasResult[index] * 256 + ultraMeasResult[index + 1]);
        // Half the round trip, low bit dropped, then two separately rounded products.
        // h to double is exact, so h x 1e-6 is the product 1e-6 x h.
        const uint16_t h = static_cast<uint16_t>(objDist >> 1);
        objReturn = roundedProduct(0.000001, h);
        objReturn = roundedProduct(objReturn, static_cast<uint16_t>(speedSound));
    } else if (field == 1) {
        const uint16_t objWidth = static_cast<uint16_t>(ultraMeasResult[index + 2] << 4);
        objReturn = roundedProduct(1.0, objWidth);  // exact: the integer as a double
    } else {
        const uint16_t objAmp = ultraMeasResult[index + 3];
        objReturn = roundedProduct(1.0, objAmp);
    }
    return objReturn;
}

void runEchoDataDump(byte preset)
{
    regAddr = 0x40;
    regData = 0x80;
    const byte writeType = preset > 16 ? BC_RW : SRW;

    const byte on = calcChecksum(writeType);
    byte buf10[5] = {syncByte, writeType, regAddr, regData, on};
    spiSendData(buf10, sizeof buf10);
    DL_Common_delayCycles(kEchoDumpWaitCycles);

    ultrasonicCmd(preset, 1);

    regData = 0x00;
    buf10[3] = regData;
    buf10[4] = calcChecksum(writeType);
    spiSendData(buf10, sizeof buf10);
}
