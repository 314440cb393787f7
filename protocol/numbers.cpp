#include "protocol/numbers.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <system_error>

namespace protocol {

bool parseWhole(std::string_view text, uint64_t min, uint64_t max, uint64_t &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    value = v;
    return true;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parseDecimal(std::string_view text, double min, double max, double &value, Notation notation)
{
    if (notation == Notation::fixed) {
        // The point, if any, stands between digits; from_chars then refuses a second one.
        if (text.empty() || !isDigit(text.front()) || !isDigit(text.back()) ||
            text.find_first_not_of("0123456789.") != std::string_view::npos)
            return false;
    }
    // Letters other than an exponent's would let in inf, nan and hex.
    if (text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
    // from_chars takes a minus but no plus; one plus before the digits is as good as none.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
    }
    if (text.empty()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
    // A subnormal keeps too few digits of what was typed: out of range, as for one that underflows.
    if (v != 0 && std::fabs(v) < DBL_MIN) return false;
    if (!(v >= min && v <= max)) return false;
    value = v;
    return true;
}

bool parseDecimal(std::string_view text, double &value) { return parseDecimal(text, -DBL_MAX, DBL_MAX, value); }

bool parseTime(std::string_view text, double &seconds)
{
    struct Unit {
        std::string_view suffix;
        double seconds;
    };
    constexpr Unit kUnits[] = {{"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1.0}};
    double scale = 1.0;
    for (const Unit &unit : kUnits) {
        if (text.size() > unit.suffix.size() && text.substr(text.size() - unit.suffix.size()) == unit.suffix) {
            text.remove_suffix(unit.suffix.size());
            scale = unit.seconds;
            break;
        }
    }
    double v;
    if (!parseDecimal(text, 0, DBL_MAX, v)) return false;
    seconds = v * scale;
    return true;
}

}  // namespace protocol
