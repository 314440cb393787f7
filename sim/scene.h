// What the chip model measures: the reflecting objects in front of the transducer, in physical
// units, and whether a chip is on the bus at all.
#ifndef SIM_SCENE_H
#define SIM_SCENE_H

#include <vector>

namespace sim {

// One reflecting object of the scene, in physical units.
struct SceneObject {
    double distanceMetres = 1.2;
    double widthMicroseconds = 320.0;  // echo width; reported in units of 16 us
    double amplitude = 0.5;            // fraction of full scale, 0 to 1
};

enum class ChipPresence {
    ok,          // the chip model answers on the bus
    absentHigh,  // no chip, controller-in floating high: every byte reads 0xFF
    absentLow,   // no chip, controller-in pulled low: every byte reads 0x00
};

// The scene of a run that names none: one object at 1.2 m.
inline std::vector<SceneObject> defaultScene() { return {SceneObject{}}; }

}  // namespace sim

#endif
