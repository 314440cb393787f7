// What the chip model measures: the reflecting objects in front of the transducer, in physical
// units, as they stand at any instant of virtual time, and whether a chip is on the bus at all.
#ifndef SIM_SCENE_H
#define SIM_SCENE_H

#include <initializer_list>
#include <optional>
#include <vector>

namespace sim {

// One reflecting object of the scene, in physical units.
struct SceneObject {
    double distanceMetres = 1.2;
    double widthMicroseconds = 320.0;  // echo width; reported in units of 16 us
    double amplitude = 0.5;            // fraction of full scale, 0 to 1
};

// The objects over time: rows at given instants, each object linear between two rows where both
// hold it, or held from a row to the next when the row says so (or the next row lacks it).
// Before the first row the first row holds; after the last, the last.
class Scene {
public:
    struct Row {
        double seconds = 0;
        std::vector<std::optional<SceneObject>> objects;  // by column; empty: not there in this row
        bool step = false;                                // hold this row until the next instead of moving
    };

    Scene() = default;  // nothing in front of the transducer
    Scene(const std::vector<SceneObject> &still);
    Scene(std::initializer_list<SceneObject> still) : Scene(std::vector<SceneObject>(still)) {}
    // Rows in strictly increasing time, as the scene file parser gives them.
    explicit Scene(std::vector<Row> rows) : rows_(std::move(rows)) {}

    // The objects present at `seconds`, in column order.
    std::vector<SceneObject> at(double seconds) const;
    bool moves() const { return rows_.size() > 1; }
    const std::vector<Row> &rows() const { return rows_; }

private:
    std::vector<Row> rows_;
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
