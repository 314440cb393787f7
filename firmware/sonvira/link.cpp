// The framed SPI link: checksum, paced send and the filler-byte receive.
#include "platform/delay.h"
#include "platform/spi.h"
#include "sonvira.h"

namespace {
constexpr byte kFillerByte = 0xFE;
}  // namespace

byte calcChecksum(byte cmd)
{
    const byte c = cmd & 0x1F;
    const byte *block = nullptr;  // a register-image block that follows the command byte
    int blockSize = 0;
    int checksumLoops = 1;

    switch (c) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 17:
    case 18:
    case 19:
    case 20:
        ChecksumInput[1] = numObj;
        checksumLoops = 2;
        break;
    case 4:
    case 21:
        ChecksumInput[1] = tempOrNoise;
        checksumLoops = 2;
        break;
    case 9:
        ChecksumInput[1] = regAddr;
        checksumLoops = 2;
        break;
    case 10:
    case 22:
        ChecksumInput[1] = regAddr;
        ChecksumInput[2] = regData;
        checksumLoops = 3;
        break;
    case 12:
    case 23:
        block = sonviraEepromImage;
        blockSize = kEepromBlockSize;
        break;
    case 14:
    case 24:
        block = &TVGAIN0;
        blockSize = kTvgBlockSize;
        break;
    case 16:
    case 25:
        block = sonviraThresholdImage;
        blockSize = kThresholdBlockSize;
        break;
    case 5:
    case 6:
    case 7:
    case 8:
    case 11:
    case 13:
    case 15: break;        // read requests carry no payload
    default: return 0xFF;  // 26 to 31 name no command: nothing to sum
    }
    for (int i = 0; i < blockSize; i++) {
        ChecksumInput[1 + i] = block[i];
    }
    checksumLoops += blockSize;

    // The device address enters the sum of the addressed commands only, never the frame.
    ChecksumInput[0] = c <= 16 ? static_cast<byte>(c + (uartAddr << 5)) : c;

    unsigned carry = 0;  // never above 510 before the wrap
    for (int i = 0; i < checksumLoops; i++) {
        carry += ChecksumInput[i];
        if (carry > 255) {
            carry -= 255;  // end-around carry of the one's-complement sum
        }
    }
    return static_cast<byte>(~carry);
}

void spiSendData(const byte *arr, byte size)
{
    for (int i = 0; i < size; i++) {
        DL_SPI_transmitData8(SPI0, arr[i]);
        DL_Common_delayCycles(kByteGapCycles);
    }
}

void spiMosiIdle(byte size)
{
    if (size > kMisoBufSize) {
        size = kMisoBufSize;
    }
    // Drain what arrived while the frame went out: the receive FIFO holds four bytes.
    for (int i = 0; i < 4; i++) {
        DL_SPI_receiveData8(SPI0);
    }
    for (int i = 0; i < size; i++) {
        DL_SPI_transmitData8(SPI0, kFillerByte);
        DL_Common_delayCycles(kByteGapCycles);
        misoBuf[i] = DL_SPI_receiveData8(SPI0);
    }
}
