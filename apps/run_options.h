// The command line shared by the programs that run the firmware against the chip model.
#ifndef APPS_RUN_OPTIONS_H
#define APPS_RUN_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

#include "apps/flag_value.h"
#include "sim/scene.h"
#include "sim/wire_faults.h"
#include "trace/vcd_writer.h"

namespace apps {

struct RunOptions {
    std::vector<sim::SceneObject> scene;  // one object per --distance; the default scene when none given
    int lines = 5;
    sim::ChipPresence chip = sim::ChipPresence::ok;
    bool raw = false;
    bool help = false;
    std::string vcdFile;          // --vcd FILE: the board's lines as a Value Change Dump
    trace::TimeWindow vcdWindow;  // --vcd-window T0:T1, virtual time kept in the trace
    bool frames = false;          // --frames: one line per SPI frame after the run
    std::string sceneFile;        // --scene FILE: the scene over time, instead of --distance
    sim::Scene fileScene;         // what the file holds
    sim::WireFaultPlan faults;    // --seed, --miso-flip, --miso-drop, --mosi-flip, --chip-reset-at, --chip-absent

    // The scene of the run: the file's when one was given, else the --distance objects.
    sim::Scene runScene() const { return sceneFile.empty() ? sim::Scene(scene) : fileScene; }
};

// Reads and parses a scene file. On failure returns false with a one-line message naming the
// file (and the line, for a fault in its text).
bool readSceneFile(const std::string &path, sim::Scene &scene, std::string &error);

// Parses "T0:T1", "T0:" or ":T1"; each time a number of seconds with an optional unit s, ms, us
// or ns ("1.7", "150ms"). On failure returns false and says why in `error`.
bool parseTimeWindow(const std::string &text, trace::TimeWindow &window, std::string &error);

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

}  // namespace apps

#endif
