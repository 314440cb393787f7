// The scene file: a CSV of rows in virtual time, each giving every object's distance and, if the
// file has the columns, its echo width and amplitude.
//
//   # lines starting with '#' and blank lines are skipped
//   time_s,distance_m,width_us,amplitude,distance_m,mode
//   0,4.0,320,0.5,2.0,linear
//   10,0.3,480,0.8,,step
//
// The first row names the columns: time_s first, then per object a distance_m column followed
// optionally by its width_us (microseconds) and amplitude (0 to 1) columns; an optional mode
// column says how the scene goes from a row to the next: linear (the default, also when empty)
// or step (the row holds until the next). An empty distance cell: the object is not there in
// that row. Times are seconds from reset, 0 or more, strictly increasing; an empty width or
// amplitude cell takes the default of a --distance object.
#ifndef SIM_SCENE_FILE_H
#define SIM_SCENE_FILE_H

#include <cstddef>
#include <string>

#include "sim/scene.h"

namespace sim {

constexpr size_t kMaxSceneObjects = 1000;  // distance_m columns

// Throws protocol::InputError saying why in one line that begins with the line number
// ("line 7: ..."). A file whose first row names no column is not a scene, and its text is not
// shown: a scenario may name any file. The scene keeps the text and reads its rows from it.
Scene parseSceneFile(std::string text);

}  // namespace sim

#endif
