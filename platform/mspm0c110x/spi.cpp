// SPI as register writes.
#include "platform/spi.h"

#include "platform/mspm0c110x/access.h"

using namespace mspm0;

// Configuration made earlier is lost, so power, clock and format have to be set up again
// afterwards.
void DL_SPI_reset(SPI_Regs *spi) { resetPeripheral(baseOf(spi)); }

void DL_SPI_enablePower(SPI_Regs *spi) { powerPeripheral(baseOf(spi)); }

void DL_SPI_setClockConfig(SPI_Regs *spi, const DL_SPI_ClockConfig *config)
{
    const uint32_t base = baseOf(spi);
    hw_write32(base + spi::CLKSEL, static_cast<uint32_t>(config->clockSel));
    // The mask keeps an oversized ratio out of the neighbouring bits.
    hw_write32(base + spi::CLKDIV, static_cast<uint32_t>(config->divideRatio) & spi::CLKDIV_RATIO_MASK);
}

void DL_SPI_init(SPI_Regs *spi, const DL_SPI_Config *config)
{
    const uint32_t base = baseOf(spi);
    // Clock polarity and phase are in the mask although no argument names them: they come in with
    // frameFormat, and bits of a previous format must not survive.
    updateField(base + spi::CTL0,
                spi::CTL0_DSS_MASK | spi::CTL0_FRF_MASK | spi::CTL0_SPO | spi::CTL0_SPH | spi::CTL0_CSSEL_MASK,
                static_cast<uint32_t>(config->frameFormat) | static_cast<uint32_t>(config->dataSize) |
                    static_cast<uint32_t>(config->chipSelectPin));
    // ENABLE is in the mask: the controller bit may change only while the SPI is disabled.
    updateField(base + spi::CTL1, spi::CTL1_ENABLE | spi::CTL1_CP | spi::CTL1_MSB | spi::CTL1_PREN | spi::CTL1_PES,
                static_cast<uint32_t>(config->mode) | static_cast<uint32_t>(config->bitOrder) |
                    static_cast<uint32_t>(config->parity));
}

void DL_SPI_setBitRateSerialClockDivider(SPI_Regs *spi, uint32_t scr)
{
    // Values above 1023 are cut to ten bits, so 1024 would act as 0.
    updateField(baseOf(spi) + spi::CLKCTL, spi::CLKCTL_SCR_MASK, scr);
}

void DL_SPI_setFIFOThreshold(SPI_Regs *spi, DL_SPI_RX_FIFO_LEVEL rxThreshold, DL_SPI_TX_FIFO_LEVEL txThreshold)
{
    updateField(baseOf(spi) + spi::IFLS, spi::IFLS_RXIFLSEL_MASK | spi::IFLS_TXIFLSEL_MASK,
                static_cast<uint32_t>(rxThreshold) | static_cast<uint32_t>(txThreshold));
}

// Comes after DL_SPI_init(), which clears this bit; the other CTL1 settings are kept.
void DL_SPI_enable(SPI_Regs *spi) { updateField(baseOf(spi) + spi::CTL1, spi::CTL1_ENABLE, spi::CTL1_ENABLE); }

// Does not wait for room: the caller checks that the transmit FIFO is not full.
void DL_SPI_transmitData8(SPI_Regs *spi, uint8_t data) { hw_write32(baseOf(spi) + spi::TXDATA, data); }

// Each read takes a frame out of the receive FIFO, so call it once per received byte.
uint8_t DL_SPI_receiveData8(SPI_Regs *spi) { return static_cast<uint8_t>(hw_read32(baseOf(spi) + spi::RXDATA)); }
