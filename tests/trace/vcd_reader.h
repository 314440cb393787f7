// Reads a one-bit VCD back for checks, and rejects what a well-formed change dump must not hold:
// time running backwards, a value written that does not change its signal, unknown identifiers.
#ifndef TESTS_TRACE_VCD_READER_H
#define TESTS_TRACE_VCD_READER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tracetest {

struct VcdValue {
    int64_t ns;
    char value;
};

struct VcdTrace {
    std::string error;  // empty when the file is well formed
    std::string timescale;
    std::map<std::string, std::vector<VcdValue>> signals;  // by name: initial value, then changes
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    size_t changes = 0;  // after the initial values

    const std::vector<VcdValue> &signal(const std::string &name) const;
    // The level after every change up to and including `ns`.
    char levelAt(const std::string &name, int64_t ns) const;
};

VcdTrace readVcd(const std::string &text);
VcdTrace readVcdFile(const std::string &path);

}  // namespace tracetest

#endif
