// The name of a viewer's file written beside a trace: the trace's name with its extension swapped.
#ifndef TRACE_BESIDE_H
#define TRACE_BESIDE_H

#include <string>
#include <string_view>

namespace trace {

// "run.vcd" -> "run.gtkw"; a name without `ext` (or that is nothing but it, ".vcd") keeps it whole.
inline std::string besidePath(const std::string &path, std::string_view ext, std::string_view newExt)
{
    const size_t slash = path.rfind('/');
    const size_t nameSize = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    const bool hasExt = nameSize > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
    return (hasExt ? path.substr(0, path.size() - ext.size()) : path) + std::string(newExt);
}

}  // namespace trace

#endif
