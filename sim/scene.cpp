/*
 * Answers which objects stand in front of the transducer at a given time, by finding the row in
 * force and interpolating towards the next. Rows come through the Rows interface, so at() treats
 * rows in memory and rows in a file's text alike. reading() keeps the current row and its
 * successor, which spares an in-order run from fetching a row twice.
 */
#include "sim/scene.h"

#include <algorithm>

namespace sim {

namespace {

class HeldRows : public Scene::Rows {
public:
    explicit HeldRows(std::vector<Scene::Row> rows) : rows_(std::move(rows)) {}
    size_t size() const override { return rows_.size(); }
    double seconds(size_t index) const override { return rows_[index].seconds; }
    Scene::Row row(size_t index) const override { return rows_[index]; }

private:
    std::vector<Scene::Row> rows_;
};

}  // namespace

Scene::Scene(const std::vector<SceneObject> &still)
{
    Row row;
    for (const SceneObject &o : still) row.objects.emplace_back(o);
    rows_ = std::make_shared<HeldRows>(std::vector<Row>{std::move(row)});
}

Scene::Scene(std::vector<Row> rows) : rows_(std::make_shared<HeldRows>(std::move(rows))) {}

const Scene::Reading &Scene::reading(size_t index) const
{
    Reading &r = reading_;
    if (r.index == index) return r;
    // Without the SIZE_MAX test the sum would wrap to 0, and row 0 would be taken from the still
    // empty next.
    const bool onward = r.index != SIZE_MAX && r.index + 1 == index;
    r.row = onward ? std::move(r.next) : rows_->row(index);
    r.next = index + 1 < rows_->size() ? rows_->row(index + 1) : Row{};
    r.index = index;
    return r;
}

std::vector<SceneObject> Scene::at(double seconds) const
{
    std::vector<SceneObject> out;
    const size_t count = rowCount();
    if (count == 0) return out;
    // The first row after `seconds`; the one before it stands (the first row before it starts).
    size_t after = 0;
    // Rows at 0, 10 and 20 s asked for 10 s give after = 2, so row 1 stands.
    for (size_t high = count; after < high;) {
        const size_t mid = after + (high - after) / 2;
        if (seconds < rows_->seconds(mid)) high = mid;
        else after = mid + 1;
    }
    const Reading &r = reading(after == 0 ? 0 : after - 1);
    const Row &row = r.row;
    const Row *next = after == 0 || after == count || row.step ? nullptr : &r.next;
    for (size_t i = 0; i < row.objects.size(); ++i) {
        if (!row.objects[i]) continue;
        SceneObject o = *row.objects[i];
        if (next && i < next->objects.size() && next->objects[i]) {
            const SceneObject &b = *next->objects[i];
            // Strictly increasing row times keep the divisor above zero. From 4.0 m at 0 s to 0.3
            // m at 10 s, 5 s gives f = 0.5 and 2.15 m.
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
