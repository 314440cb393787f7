// How a count reads in every report of the bench: its noun singular for one, plural otherwise.
#ifndef PROTOCOL_COUNTED_H
#define PROTOCOL_COUNTED_H

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// "1 line", "0 lines", "2 lines"; `many` defaults to `one` with an "s".
inline std::string counted(uint64_t n, std::string_view one, std::string_view many = {})
{
    return std::to_string(n) + " " +
           (n == 1         ? std::string(one)
            : many.empty() ? std::string(one) + "s"
                           : std::string(many));
}

}  // namespace protocol

#endif
