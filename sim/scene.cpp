/*
 * Finds the row in force at an instant and moves each of its objects linearly towards the same
 * column of the next row.
 */
#include "sim/scene.h"

#include <algorithm>

namespace sim {

Scene::Scene(const std::vector<SceneObject> &still)
{
    Row row;
    for (const SceneObject &o : still) row.objects.emplace_back(o);
    rows_.push_back(std::move(row));
}

std::vector<SceneObject> Scene::at(double seconds) const
{
    std::vector<SceneObject> out;
    if (rows_.empty()) return out;
    // The last row at or before `seconds` (the first row before it starts).
    auto after =
        std::upper_bound(rows_.begin(), rows_.end(), seconds, [](double t, const Row &r) { return t < r.seconds; });
    const Row &row = after == rows_.begin() ? *after : *(after - 1);
    // Without a next row, the objects keep this row's values: before the first row, after the
    // last, and in a step row.
    const Row *next = after == rows_.begin() || after == rows_.end() || row.step ? nullptr : &*after;
    for (size_t i = 0; i < row.objects.size(); ++i) {
        if (!row.objects[i]) continue;
        SceneObject o = *row.objects[i];
        if (next && i < next->objects.size() && next->objects[i]) {
            const SceneObject &b = *next->objects[i];
            // Strictly increasing row times keep the divisor above 0. Between 2 m at 1 s and 4 m
            // at 3 s, 1.5 s gives f = 0.25 and 2.5 m.
            const double f = (seconds - row.seconds) / (next->seconds - row.seconds);
            o.distanceMetres += (b.distanceMetres - o.distanceMetres) * f;
            o.widthMicroseconds += (b.widthMicroseconds - o.widthMicroseconds) * f;
            o.amplitude += (b.amplitude - o.amplitude) * f;
        }
        out.push_back(o);
    }
    return out;
}

}  // namespace sim
