// What the chip model measures: the reflecting objects in front of the transducer, in physical
// units, as they stand at any instant of virtual time, and whether a chip is on the bus at all.
#ifndef SIM_SCENE_H
#define SIM_SCENE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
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
//
// Copies share the rows. A scene file's rows stay in its text and are read as the run reaches
// them, so a scene takes its file's size and 12 bytes a row, whatever its rows hold.
class Scene {
public:
    struct Row {
        double seconds = 0;
        std::vector<std::optional<SceneObject>> objects;  // by column; empty: not there in this row
        bool step = false;                                // hold this row until the next instead of moving
    };

    // Rows held in a form of their own (a scene file's text), read one at a time.
    class Rows {
    public:
        virtual ~Rows() = default;
        virtual size_t size() const = 0;
        virtual double seconds(size_t index) const = 0;
        virtual Row row(size_t index) const = 0;
    };

    Scene() = default;  // nothing in front of the transducer
    Scene(const std::vector<SceneObject> &still);
    Scene(std::initializer_list<SceneObject> still) : Scene(std::vector<SceneObject>(still)) {}
    // Rows in strictly increasing time, as the scenario's steps give them.
    explicit Scene(std::vector<Row> rows);
    // Rows in strictly increasing time, as the scene file parser gives them.
    explicit Scene(std::shared_ptr<const Rows> rows) : rows_(std::move(rows)) {}

    // The objects present at `seconds`, in column order.
    std::vector<SceneObject> at(double seconds) const;
    bool moves() const { return rowCount() > 1; }
    size_t rowCount() const { return rows_ ? rows_->size() : 0; }
    Row row(size_t index) const { return rows_->row(index); }

private:
    // The row `at` last stood on and the one after it: a run reads a scene in order. The chip
    // model's own copy of the scene is read on its one thread.
    struct Reading {
        size_t index = SIZE_MAX;
        Row row, next;
    };
    const Reading &reading(size_t index) const;

    std::shared_ptr<const Rows> rows_;
    mutable Reading reading_;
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
