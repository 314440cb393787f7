/*
 * Turns the CSV text of a scene into a Scene, checking the whole file once and keeping the text in
 * place of decoded rows. The parse reads the header into a Layout, then passes the rows through
 * decodeRow and records where they begin and their times. TextRows later decodes a row again from
 * its offset with the same decodeRow and Layout, so what the parse accepted is what the run reads.
 * Errors leave by exception, with the current line number in front.
 */
#include "sim/scene_file.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/hex.h"
#include "protocol/input_error.h"
#include "protocol/numbers.h"

namespace sim {

namespace {

constexpr size_t kShownCellChars = 24;  // a longer cell is cut in the message

enum class Column { time, distance, width, amplitude, mode };

struct ColumnName {
    const char *name;
    Column column;
};
// Serves both to recognise a header at all and to look up its cells; the match is exact, case
// included.
constexpr ColumnName kColumns[] = {{"time_s", Column::time},
                                   {"distance_m", Column::distance},
                                   {"width_us", Column::width},
                                   {"amplitude", Column::amplitude},
                                   {"mode", Column::mode}};

// The carriage return goes from the end only, which is enough for files with CRLF line ends.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Returns at least one cell, and an empty one after a trailing comma: "10,0.3," gives three.
// Quotes have no special meaning. The views point into the caller's text and are valid no longer
// than it is.
std::vector<std::string_view> cells(std::string_view line)
{
    std::vector<std::string_view> out;
    for (;;) {
        const size_t comma = line.find(',');
        out.push_back(trim(line.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        line.remove_prefix(comma + 1);
    }
}

// The cell as the message shows it: quoted, control bytes as \xNN, cut when long.
std::string shown(std::string_view cell)
{
    // The cut comes before the escaping, so the limit counts bytes of the cell and the escaped
    // form may be longer.
    std::string s = "'" + protocol::escapedText(cell.substr(0, kShownCellChars), "'\\");
    if (cell.size() > kShownCellChars) s += "...";
    return s + "'";
}

// A figure of 0 or more, in plain decimal as the command line takes it.
bool figure(std::string_view cell, double &value, double max = DBL_MAX)
{
    return protocol::parseDecimal(cell, 0, max, value);
}

// The columns the header names.
struct Layout {
    // Runs parallel to names and to the cells of a row: the same index is the same column.
    std::vector<Column> columns;
    std::vector<std::string> names;
    size_t objects = 0;
};

// One row of cells under the header into `r` (its time unchecked against the row before): "" or
// what is wrong with it.
std::string decodeRow(const std::vector<std::string_view> &row, const Layout &layout, Scene::Row &r)
{
    // Checked first, because the loop below indexes the layout by the row's cell number.
    if (row.size() != layout.columns.size())
        return std::to_string(row.size()) + " cells where the header names " + std::to_string(layout.columns.size());
    // The parse passes the same Row for line after line, so whatever the last one left must be
    // cleared.
    r.objects.assign(layout.objects, std::nullopt);
    r.step = false;
    // Index of the object that the current columns belong to, stepped by its distance_m column.
    // The header check refuses a width or amplitude with no distance before it, so it is 0 or more
    // when those cases use it.
    int object = -1;
    for (size_t i = 0; i < row.size(); ++i) {
        const std::string_view cell = row[i];
        auto where = [&] { return "column " + std::to_string(i + 1) + " (" + layout.names[i] + "): "; };
        double v = 0;
        switch (layout.columns[i]) {
        case Column::time:
            if (!figure(cell, v)) return where() + shown(cell) + " is not a time in seconds (0 or more)";
            r.seconds = v;
            break;
        case Column::distance:
            ++object;
            // The index has already moved on, so an absent object keeps its place and later
            // objects stay in their own columns.
            if (cell.empty()) break;
            if (!figure(cell, v)) return where() + shown(cell) + " is not a distance in metres (0 or more)";
            // Brings the default width and amplitude, which stand unless a later cell of the row
            // replaces them.
            r.objects[object] = SceneObject{};
            r.objects[object]->distanceMetres = v;
            break;
        case Column::width:
            if (cell.empty()) break;
            if (!figure(cell, v)) return where() + shown(cell) + " is not an echo width in microseconds (0 or more)";
            // For an object absent from this row the figure is still checked for form, then
            // dropped.
            if (r.objects[object]) r.objects[object]->widthMicroseconds = v;
            break;
        case Column::amplitude:
            if (cell.empty()) break;
            if (!figure(cell, v, 1)) return where() + shown(cell) + " is not an amplitude from 0 to 1";
            if (r.objects[object]) r.objects[object]->amplitude = v;
            break;
        case Column::mode:
            if (cell == "step") r.step = true;
            else if (!cell.empty() && cell != "linear") return where() + shown(cell) + " is not linear or step";
            break;
        }
    }
    return "";
}

// The file's text and where each row begins in it, each row read again as it is asked for: the
// parse has found every row sound.
class TextRows : public Scene::Rows {
public:
    TextRows(std::string text, Layout layout, std::vector<uint32_t> starts, std::vector<double> seconds)
        : text_(std::move(text)), layout_(std::move(layout)), starts_(std::move(starts)), seconds_(std::move(seconds))
    {}
    size_t size() const override { return starts_.size(); }
    // Served from memory, so the binary search in Scene::at decodes no text.
    double seconds(size_t index) const override { return seconds_[index]; }
    Scene::Row row(size_t index) const override
    {
        std::string_view rest(text_);
        rest.remove_prefix(starts_[index]);
        Scene::Row r;
        // The result is ignored because parseSceneFile has already accepted this very line. The
        // offset marks the line before trimming, hence the trim here; on a last line without a
        // newline, find gives npos and substr takes the rest.
        decodeRow(cells(trim(rest.substr(0, rest.find('\n')))), layout_, r);
        return r;
    }

private:
    std::string text_;
    Layout layout_;
    // Four bytes an offset, which is why parseSceneFile refuses a text whose size does not fit in
    // 32 bits.
    std::vector<uint32_t> starts_;
    std::vector<double> seconds_;
};

}  // namespace

Scene parseSceneFile(std::string text)
{
    Layout layout;
    std::vector<uint32_t> starts;
    std::vector<double> times;
    Scene::Row r;
    size_t lineNumber = 0;
    // Does not return; the Scene return type just lets callers write "return fail(...)". It reads
    // lineNumber by reference, so the message carries the line reached at the time of the call.
    auto fail = [&](const std::string &why) -> Scene {
        throw protocol::InputError("line " + std::to_string(lineNumber) + ": " + why);
    };
    if (text.size() > UINT32_MAX) return fail("more than 4 GB: not a scene file");

    // One more than the newlines is the most rows the text can hold. Comments, blank lines and the
    // header make it too many, and shrink_to_fit gives the excess back at the end.
    starts.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);  // no doubling
    times.reserve(starts.capacity());
    std::string_view rest(text);
    while (!rest.empty() || lineNumber == 0) {
        // Must be taken before rest moves past the line, or it would be the start of the next one.
        const size_t begins = text.size() - rest.size();
        const size_t newline = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, newline));
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        ++lineNumber;
        if (line.empty() || line.front() == '#') {
            if (rest.empty()) break;
            continue;
        }
        const std::vector<std::string_view> row = cells(line);

        // The first line that is neither blank nor a comment is the header. Only its first cell is
        // tested here, so a file that opens with distance_m gets past this and is told about
        // time_s below.
        if (layout.columns.empty()) {
            // A first row that names no column at all is another kind of file: it is not shown.
            if (std::none_of(std::begin(kColumns), std::end(kColumns),
                             [&row](const ColumnName &c) { return row[0] == c.name; }))
                return fail("not a scene file: its first row does not name the columns, time_s first");
            bool haveMode = false;
            std::vector<Column> &columns = layout.columns;
            for (size_t i = 0; i < row.size(); ++i) {
                const ColumnName *known = nullptr;
                for (const ColumnName &c : kColumns)
                    if (row[i] == c.name) known = &c;
                if (!known)
                    return fail("column " + std::to_string(i + 1) + " is named " + shown(row[i]) +
                                "; the names are time_s, distance_m, width_us, amplitude, mode");
                const Column c = known->column;
                // Compares two truths: it fails both for a first column that is not time_s and for
                // a time_s further on.
                if ((c == Column::time) != (i == 0)) return fail("time_s must be the first column, and only it");
                if (c == Column::width || c == Column::amplitude) {
                    // It belongs to the object of the nearest distance_m before it, once.
                    size_t j = i;
                    // Walks back over the columns of the same object, passing over mode. In
                    // time_s,distance_m,width_us,mode,amplitude the amplitude steps past mode and
                    // width_us and stops at distance_m; a second width_us there would be met on
                    // the way and refused.
                    while (j > 0 && columns[j - 1] != Column::distance && columns[j - 1] != Column::time) {
                        if (columns[j - 1] == c) return fail(std::string(known->name) + " twice for one object");
                        --j;
                    }
                    if (j == 0 || columns[j - 1] != Column::distance)
                        return fail(std::string(known->name) + " in column " + std::to_string(i + 1) +
                                    " follows no distance_m column");
                }
                if (c == Column::mode) {
                    if (haveMode) return fail("mode twice");
                    haveMode = true;
                }
                if (c == Column::distance && ++layout.objects > kMaxSceneObjects)
                    return fail("more than " + std::to_string(kMaxSceneObjects) + " distance_m columns: a scene holds at most " +
                                std::to_string(kMaxSceneObjects) + " objects");
                columns.push_back(c);
                layout.names.emplace_back(row[i]);
            }
            if (layout.objects == 0) return fail("no distance_m column");
            continue;
        }

        const std::string wrong = decodeRow(row, layout, r);
        if (!wrong.empty()) return fail(wrong);
        // Equal times are refused too: Scene::at searches the rows by time and divides by the gap
        // between neighbours.
        if (!times.empty() && r.seconds <= times.back())
            return fail("time " + shown(row[0]) + " s does not come after the row before it");
        starts.push_back(static_cast<uint32_t>(begins));
        times.push_back(r.seconds);
    }
    if (layout.columns.empty()) return fail("no header: the first row names the columns, time_s first");
    if (starts.empty()) return fail("no rows after the header");
    starts.shrink_to_fit();
    times.shrink_to_fit();
    // The rows are kept as offsets, not views, so moving the text does not invalidate them.
    return Scene(std::make_shared<TextRows>(std::move(text), std::move(layout), std::move(starts), std::move(times)));
}

}  // namespace sim
