// The platform's data-path operations and instances, recorded instead of touching hardware.
#include "fake_platform.h"

#include "platform/delay.h"
#include "platform/gpio.h"
#include "platform/spi.h"
#include "platform/uart.h"

namespace fake {

namespace {
// Distinct addresses for the opaque instances; nothing is ever read through them.
unsigned char gpioBlock, uartBlock, spiBlock;
}  // namespace

// Prints a step for test failure messages, waits in decimal and the rest in hex: spiWrite(0xfe),
// delay(254).
std::ostream &operator<<(std::ostream &out, const Step &step)
{
    // Indexed by the enumerator's value, so the names must stay in the order of Op.
    static const char *const names[] = {"spiWrite", "spiRead", "uartWrite", "delay", "boardInit"};
    out << names[static_cast<int>(step.op)] << '(';
    if (step.op == Op::delay) {
        out << step.value;
    } else {
        out << "0x" << std::hex << step.value << std::dec;
    }
    return out << ')';
}

void Recorder::clear()
{
    events_.clear();
    reads_.clear();
    idleRead_ = 0x00;
    now_ = 0;
    stop_ = nullptr;
}

void Recorder::queueSpiReads(std::initializer_list<uint8_t> bytes)
{
    reads_.insert(reads_.end(), bytes.begin(), bytes.end());
}

void Recorder::queueSpiReads(const std::vector<uint8_t> &bytes)
{
    reads_.insert(reads_.end(), bytes.begin(), bytes.end());
}

// Drops the time and the instance, which leaves a list that compares directly with Trace::steps().
std::vector<Step> Recorder::steps() const
{
    std::vector<Step> out;
    for (const Event &event : events_) out.push_back(event.step);
    return out;
}

std::size_t Recorder::count(Op op) const
{
    std::size_t n = 0;
    for (const Event &event : events_) n += event.step.op == op;
    return n;
}

std::vector<uint8_t> Recorder::values(Op op) const
{
    std::vector<uint8_t> out;
    for (const Event &event : events_) {
        // The cast loses nothing for SPI and UART steps, which are recorded from single bytes; a
        // wait's cycle count would be cut to its low eight bits.
        if (event.step.op == op) out.push_back(static_cast<uint8_t>(event.step.value));
    }
    return out;
}

void Recorder::record(Op op, uint32_t value, const void *instance) { events_.push_back({{op, value}, now_, instance}); }

void Recorder::checkStop()
{
    if (stop_ && stop_(*this)) {
        // Cleared before the throw, so platform calls made after the exception is caught run on
        // normally instead of stopping again.
        stop_ = nullptr;
        throw Stopped{};
    }
}

uint8_t Recorder::nextSpiRead()
{
    // The idle byte is not taken from the queue, so reads past the script can go on without end.
    if (reads_.empty()) return idleRead_;
    const uint8_t b = reads_.front();
    reads_.pop_front();
    return b;
}

Recorder &recorder()
{
    // Built on first use and shared by the whole test process, so events stay in it until clear()
    // is called.
    static Recorder instance;
    return instance;
}

Trace &Trace::then(const Step &step)
{
    steps_.push_back(step);
    return *this;
}

Trace &Trace::frame(std::initializer_list<uint8_t> bytes, uint32_t gap)
{
    return frame(std::vector<uint8_t>(bytes), gap);
}

Trace &Trace::frame(const std::vector<uint8_t> &bytes, uint32_t gap)
{
    for (uint8_t b : bytes) {
        then(spiWrite(b));
        // Qualified because a plain wait here would name the member Trace::wait, which appends a
        // step itself and returns the trace. The gap follows the last byte too: two bytes give
        // write, wait, write, wait.
        then(fake::wait(gap));
    }
    return *this;
}

Trace &Trace::drain(std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) then(spiRead(b));
    return *this;
}

Trace &Trace::answer(const std::vector<uint8_t> &bytes)
{
    for (uint8_t b : bytes) {
        then(spiWrite(0xFE));
        then(fake::wait(kByteGapCycles));
        then(spiRead(b));
    }
    return *this;
}

}  // namespace fake

GPIO_Regs *const GPIOA = reinterpret_cast<GPIO_Regs *>(&fake::gpioBlock);
UART_Regs *const UART0 = reinterpret_cast<UART_Regs *>(&fake::uartBlock);
SPI_Regs *const SPI0 = reinterpret_cast<SPI_Regs *>(&fake::spiBlock);

extern "C" {

void DL_SPI_transmitData8(SPI_Regs *spi, uint8_t data)
{
    fake::recorder().record(fake::Op::spiWrite, data, spi);
    fake::recorder().checkStop();
}

uint8_t DL_SPI_receiveData8(SPI_Regs *spi)
{
    // Taken from the queue before logging, so that the event holds the byte returned. If the stop
    // condition then throws, the byte is logged and used up though the caller never gets it.
    const uint8_t b = fake::recorder().nextSpiRead();
    fake::recorder().record(fake::Op::spiRead, b, spi);
    fake::recorder().checkStop();
    return b;
}

void DL_UART_transmitData(UART_Regs *uart, uint8_t data)
{
    fake::recorder().record(fake::Op::uartWrite, data, uart);
    fake::recorder().checkStop();
}

void DL_Common_delayCycles(uint32_t cycles)
{
    // The order matters: the event carries the time at which the wait began, while the stop
    // condition sees the time after it. A wait of 100 cycles begun at 500 is logged at 500 and
    // checked at 600.
    fake::recorder().record(fake::Op::delay, cycles, nullptr);
    fake::recorder().advance(cycles);
    fake::recorder().checkStop();
}

// Stands in for the whole board configuration, so the application's main can run here too.
void SYSCFG_DL_init(void)
{
    fake::recorder().record(fake::Op::boardInit, 0, nullptr);
    fake::recorder().checkStop();
}

}  // extern "C"
