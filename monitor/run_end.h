// Why a monitoring run ended, as its JSON summary and its capture's last row say it.
#ifndef MONITOR_RUN_END_H
#define MONITOR_RUN_END_H

#include <cstring>

namespace monitor {

enum class RunEnd {
    inputEnded,  // the end of a pipe, a file or a capture
    lines,       // --lines complete lines
    duration,    // --duration
    stopped,     // Ctrl-C, SIGTERM, SIGHUP
    deviceGone,  // the device went away and nothing waited for it
};

// "input-ended", "lines", "duration", "stopped", "device-gone".
inline const char *runEndKey(RunEnd end)
{
    switch (end) {
    case RunEnd::inputEnded: return "input-ended";
    case RunEnd::lines: return "lines";
    case RunEnd::duration: return "duration";
    case RunEnd::stopped: return "stopped";
    case RunEnd::deviceGone: return "device-gone";
    }
    return "?";
}

// The end a key names; false for none.
inline bool runEndOfKey(const char *key, RunEnd &end)
{
    for (RunEnd e : {RunEnd::inputEnded, RunEnd::lines, RunEnd::duration, RunEnd::stopped, RunEnd::deviceGone}) {
        if (std::strcmp(key, runEndKey(e)) == 0) {
            end = e;
            return true;
        }
    }
    return false;
}

}  // namespace monitor

#endif
