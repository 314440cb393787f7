#include "platform/sim/gpio_model.h"

#include "platform/mspm0c110x/regs.h"

namespace simboard {

using namespace mspm0::gpio;

GpioModel::GpioModel(uint32_t base, Clock &clock, BusCounters &counters) : Peripheral(base, true, clock, counters) {}

bool GpioModel::claims(uint32_t offset) const
{
    switch (offset) {
    case DOUT31_0:
    case DOUTSET31_0:
    case DOUTCLR31_0:
    case DOE31_0:
    case DOESET31_0:
    case DOECLR31_0:
    case DIN31_0: return true;
    default: return false;
    }
}

uint32_t GpioModel::readRegister(uint32_t offset)
{
    switch (offset) {
    case DOUT31_0: return dout_;
    case DOE31_0: return doe_;
    case DIN31_0: return (dout_ & doe_) | (inputLevels_ & ~doe_);
    default: return 0;  // the set and clear registers are write only
    }
}

void GpioModel::writeRegister(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case DOUT31_0: update(value, doe_); break;
    case DOUTSET31_0: update(dout_ | value, doe_); break;
    case DOUTCLR31_0: update(dout_ & ~value, doe_); break;
    case DOE31_0: update(dout_, value); break;
    case DOESET31_0: update(dout_, doe_ | value); break;
    case DOECLR31_0: update(dout_, doe_ & ~value); break;
    default: break;  // DIN is read only
    }
}

void GpioModel::resetRegisters() { update(0, 0); }

void GpioModel::update(uint32_t dout, uint32_t doe)
{
    if (dout == dout_ && doe == doe_) return;
    dout_ = dout;
    doe_ = doe;
    changes_.push_back({clock_.now(), dout_, doe_});
}

}  // namespace simboard
