// Numbers as a person types them, on a command line, in a scene or scenario file, to the debugger's
// monitor or in a capture's rows: plain decimal, read one way everywhere. Each reader is false, and
// leaves `value` as it was, when the whole text is not such a number within the bounds; the caller
// says why in its own words.
#ifndef PROTOCOL_NUMBERS_H
#define PROTOCOL_NUMBERS_H

#include <cstdint>
#include <string_view>

namespace protocol {

// A whole number in decimal digits ("0", "42", "007" is 7) from `min` to `max`: no sign, no blank,
// no octal or hex reading, nothing that wraps.
bool parseWhole(std::string_view text, uint64_t min, uint64_t max, uint64_t &value);

// How a real number may be written: `full`, as people type it, with an optional sign, point and
// exponent ("1.5", "-2e-3", ".5", "+4"); `fixed`, as the bench writes times into files, digits with
// a point between digits if any ("12", "0.25").
enum class Notation { full, fixed };

// A real number in decimal from `min` to `max`: no blank, no hex, no inf or nan, nothing too large
// or too small to hold.
bool parseDecimal(std::string_view text, double min, double max, double &value, Notation notation = Notation::full);
bool parseDecimal(std::string_view text, double &value);  // any such number

// A time of 0 or more: seconds in decimal with an optional unit s, ms, us or ns right after the
// number ("1.7", "150ms").
bool parseTime(std::string_view text, double &seconds);

}  // namespace protocol

#endif
