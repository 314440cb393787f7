// The command line shared by the programs that run the firmware against the chip model.
#ifndef APPS_RUN_OPTIONS_H
#define APPS_RUN_OPTIONS_H

#include <string>
#include <vector>

#include "apps/program.h"
#include "sim/scene.h"
#include "sim/wire_faults.h"
#include "trace/vcd_writer.h"

namespace apps {

struct RunOptions {
    std::vector<sim::SceneObject> scene;  // one object per --distance; the default scene when none given
    int lines = 5;                        // 0: until stopped
    sim::ChipPresence chip = sim::ChipPresence::ok;
    bool raw = false;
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

// A figure of a scene object as --distance, --width and --amplitude take it (and the debugger's
// monitor scene): a plain decimal in the figure's range; throws BadValue.
enum class ObjectFigure { distance, width, amplitude };
double objectFigure(const std::string &value, ObjectFigure figure);

// Adds the options shared by the programs that run the firmware against the chip model, each
// filling `options` as the command line gives it (--width and --amplitude apply to the
// --distance before them), and the checks across them after the parse.
void addRunOptions(Program &program, RunOptions &options);

// Parses `args` (without the program's name) with the shared options alone. On a bad option or
// value returns false with a one-line message that names the option.
bool parseRunOptions(const std::vector<std::string> &args, RunOptions &options, std::string &error);

// What --help says after the options about the display of the lines.
extern const char kDisplayHelp[];

}  // namespace apps

#endif
