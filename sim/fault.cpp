/*
 * Words a fault for the reports: a kind becomes a short name, and describeFault joins it with the
 * grouped cycle count and the fault's own text.
 */
#include "sim/fault.h"

namespace sim {

const char *faultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::none: return "none";
    case FaultKind::badAccess: return "bad access";
    case FaultKind::unmodelled: return "beyond the board model";
    case FaultKind::hardFault: return "HardFault";
    case FaultKind::exception: return "exception";
    case FaultKind::handlerSpin: return "spin in a handler";
    case FaultKind::noProgress: return "run guard";
    case FaultKind::mainReturned: return "main returned";
    case FaultKind::engine: return "engine";
    case FaultKind::asleep: return "asleep";
    }
    return "?";
}

std::string groupedDigits(uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: 1234567 gets one at i = 1
        // (six left) and at i = 4 (three left), giving 1,234,567. Testing i first keeps 123456
        // from starting with a comma.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string unmodelledAccess(const std::string &what, const std::string &place, const std::string &by)
{
    return what + " (" + place + ")" + (by.empty() ? "" : " by " + by) +
           ": the board model has no register there, a limit of the model, not necessarily a fault of the firmware";
}

std::string describeFault(const Fault &fault)
{
    return std::string(faultKindName(fault.kind)) + " at cycle " + groupedDigits(fault.cycle) + ": " + fault.text;
}

}  // namespace sim
