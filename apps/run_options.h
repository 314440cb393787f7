// The command line shared by the programs that run the firmware against the chip model.
#ifndef APPS_RUN_OPTIONS_H
#define APPS_RUN_OPTIONS_H

#include <string>
#include <vector>

#include "apps/program.h"
#include "sim/run.h"
#include "sim/scene.h"
#include "trace/vcd_writer.h"

namespace apps {

// Reads and parses a scene file. Throws protocol::InputError in one line naming the file (and the
// line, for a fault in its text).
sim::Scene readSceneFile(const std::string &path);

// Parses "T0:T1", "T0:" or ":T1"; each time a number of seconds with an optional unit s, ms, us
// or ns ("1.7", "150ms"). Throws BadValue saying why.
trace::TimeWindow parseTimeWindow(const std::string &text);

// A figure of a scene object as --distance, --width and --amplitude take it (and the debugger's
// monitor scene): a plain decimal in the figure's range; throws BadValue.
enum class ObjectFigure { distance, width, amplitude };
double objectFigure(const std::string &value, ObjectFigure figure);

// Adds the options shared by the programs that run the firmware against the chip model, each
// filling `setup` as the command line gives it (--width and --amplitude apply to the --distance
// before them), and the checks across them after the parse. The one definition of the run's
// command line: an option both programs take is added here.
void addRunOptions(Program &program, sim::RunSetup &setup);

// Parses `args` (without the program's name) with the shared options alone. Throws UsageError,
// one line that names the option, on a bad option or value.
void parseRunOptions(const std::vector<std::string> &args, sim::RunSetup &setup);

// What --help says after the options about the display of the lines.
extern const char kDisplayHelp[];

}  // namespace apps

#endif
