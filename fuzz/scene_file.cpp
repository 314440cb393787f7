/*
 * Parses the input as a scene file, walks the rows it yields and then asks the scene for its
 * objects at a few instants. A refused text must give an InputError of one line that starts with
 * "line ".
 */
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"
#include "protocol/input_error.h"
#include "sim/scene_file.h"

namespace fuzz {

int sceneFile(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        const sim::Scene scene = sim::parseSceneFile(std::string(text));
        // Rows in strictly increasing time from 0, every object measurable at any instant.
        double last = -1;
        for (size_t i = 0; i < scene.rowCount(); ++i) {
            const sim::Scene::Row row = scene.row(i);
            // last starts at -1, so a first row at second 0 passes the strict comparison, while
            // two rows at the same time fail it.
            FUZZ_CHECK(std::isfinite(row.seconds) && row.seconds >= 0 && row.seconds > last);
            last = row.seconds;
        }
        // Two early instants, the last row's own time and one second past it, where no later row
        // follows.
        for (double t : {0.0, 0.5, last, last + 1.0}) {
            for (const sim::SceneObject &o : scene.at(t)) {
                FUZZ_CHECK(std::isfinite(o.distanceMetres) && o.distanceMetres >= 0);
                FUZZ_CHECK(o.amplitude >= 0 && o.amplitude <= 1 && o.widthMicroseconds >= 0);
            }
        }
    } catch (const protocol::InputError &e) {
        const std::string error = e.what();
        FUZZ_CHECK(error.rfind("line ", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos);
    }
    return 0;
}

}  // namespace fuzz
