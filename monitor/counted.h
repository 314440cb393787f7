// A count with its noun, as the monitor's outputs write it: "1 byte", "74 bytes".
#ifndef MONITOR_COUNTED_H
#define MONITOR_COUNTED_H

#include <cstddef>
#include <string>

namespace monitor {

// `many` defaults to `one` with an "s".
inline std::string counted(size_t n, const std::string &one, const std::string &many = "")
{
    return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

}  // namespace monitor

#endif
