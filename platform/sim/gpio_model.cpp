#include "platform/sim/gpio_model.h"

#include "platform/mspm0c110x/regs.h"

namespace simboard {

using namespace mspm0::gpio;

// DIN31_0 read only: the family's rule for an input register, which the part's facts do not mark.
// Columns: name, write rule, offset, reset, writable, field, onRead, onWrite, data, onPeek (see
// register_table.h).
// clang-format off
const Register<GpioModel> GpioModel::kRegisters[] = {
    {"DOUT31_0",    kAnyWrite,       DOUT31_0,    0, ~0u, &GpioModel::dout_, nullptr,             &GpioModel::wroteLatchOrEnables},
    {"DOUTSET31_0", kAnyWrite,       DOUTSET31_0, 0, 0,   nullptr,           nullptr,             &GpioModel::setOutputs},
    {"DOUTCLR31_0", kAnyWrite,       DOUTCLR31_0, 0, 0,   nullptr,           nullptr,             &GpioModel::clearOutputs},
    {"DOE31_0",     kAnyWrite,       DOE31_0,     0, ~0u, &GpioModel::doe_,  nullptr,             &GpioModel::wroteLatchOrEnables},
    {"DOESET31_0",  kAnyWrite,       DOESET31_0,  0, 0,   nullptr,           nullptr,             &GpioModel::setEnables},
    {"DOECLR31_0",  kAnyWrite,       DOECLR31_0,  0, 0,   nullptr,           nullptr,             &GpioModel::clearEnables},
    {"DIN31_0",     readOnly(false), DIN31_0,     0, 0,   nullptr,           &GpioModel::readDin},
};
// clang-format on

GpioModel::GpioModel(uint32_t base, Clock &clock, BusCounters &counters)
    : RegisterTableModel(base, true, clock, counters, kRegisters)
{}

// Driven pins read their latch, the others the applied level: latch 01, enables 01 and inputs 10
// (binary) read 11.
uint32_t GpioModel::readDin() { return (dout_ & doe_) | (inputLevels_ & ~doe_); }

void GpioModel::update(uint32_t dout, uint32_t doe)
{
    // Setting bits already set adds no log entry.
    if (dout == dout_ && doe == doe_) return;
    dout_ = dout;
    doe_ = doe;
    log();
}

void GpioModel::log() { changes_.push_back({clock_.now(), dout_, doe_}); }

}  // namespace simboard
