// A GTKWave save file for a trace: `gtkwave NAME.gtkw` opens NAME.vcd beside it with the signals
// shown in order and grouped by peripheral, a pass across the window and a marker at each of the
// first burst-and-listen frames.
#ifndef TRACE_GTKW_FILE_H
#define TRACE_GTKW_FILE_H

#include <string>

#include "trace/vcd_writer.h"

namespace trace {

// "dir/NAME.gtkw" for "dir/NAME.vcd" (any other name: the name with .gtkw added).
std::string gtkwPathFor(const std::string &vcdPath);

// The save file's text for the VCD at `vcdPath` with `summary`, to be written at `gtkwPath` in
// the same folder: its dump file is named relative to it, so the pair may be moved together.
std::string gtkwText(const std::string &vcdPath, const std::string &gtkwPath, const VcdSummary &summary,
                     const TracePins &pins = {});

}  // namespace trace

#endif
