// The command line shared by the programs that run the firmware against the chip model.
#ifndef SIM_RUN_OPTIONS_H
#define SIM_RUN_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

#include "sim/sonvira_chip.h"
#include "trace/vcd_writer.h"

namespace sim {

enum class ChipPresence {
    ok,          // the chip model answers on the bus
    absentHigh,  // no chip, controller-in floating high: every byte reads 0xFF
    absentLow,   // no chip, controller-in pulled low: every byte reads 0x00
};

struct RunOptions {
    std::vector<SceneObject> scene;  // one object per --distance; the default scene when none given
    int lines = 5;
    ChipPresence chip = ChipPresence::ok;
    bool raw = false;
    bool help = false;
    std::string vcdFile;          // --vcd FILE: the board's lines as a Value Change Dump
    trace::TimeWindow vcdWindow;  // --vcd-window T0:T1, virtual time kept in the trace
    bool frames = false;          // --frames: one line per SPI frame after the run
};

// The scene used when no --distance is given: one object at 1.2 m.
std::vector<SceneObject> defaultScene();

// A program's own option: given the arguments and the index of one that the common set does not
// know, returns how many arguments it took (0: not its option either) or sets `error`.
using ExtraOptionHandler = std::function<int(const std::vector<std::string> &args, size_t index, std::string &error)>;

// Parses args (without the program name). On a bad option or value returns false with a one-line
// message that names the option. An option's value may follow as the next argument or after '='.
bool parseRunOptions(const std::vector<std::string> &args, RunOptions &options, std::string &error,
                     const ExtraOptionHandler &extra = {});

// The lines of --help that describe the common options and the display; a program's own option
// lines go in `programOptions`, listed before --help.
std::string runOptionsHelp(const std::string &programOptions = "");

}  // namespace sim

#endif
