// The one refusal of a flag given a value ("--raw=0"), shared by every program.
#ifndef APPS_FLAG_VALUE_H
#define APPS_FLAG_VALUE_H

#include <string>

namespace apps {

// Flags take no value in every program: "--raw: takes no value (give the flag alone)".
inline std::string flagValueError(const std::string &name) { return name + ": takes no value (give the flag alone)"; }

}  // namespace apps

#endif
