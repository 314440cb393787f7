// The scenario file is YAML, read with yaml-cpp: its marks give every message the file's line, and
// lists of steps and expectations read naturally in it. (TOML, the other candidate, has no
// maintained C++ library packaged in this Debian: toml++ is not there.)
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check/check_ids.h"
#include "protocol/hex.h"
#include "protocol/input_file.h"
#include "protocol/numbers.h"
#include "protocol/timing.h"
#include "scenario/scenario.h"
#include "sim/scene_file.h"

namespace scenario {

namespace {

constexpr size_t kShownChars = 40;  // a longer value is cut in a message

// The file's own key for each kind, in the order the messages list them.
constexpr Expectation::Kind kKinds[] = {
    Expectation::Kind::line,   Expectation::Kind::lines,  Expectation::Kind::appears,      Expectation::Kind::never,
    Expectation::Kind::finding, Expectation::Kind::period, Expectation::Kind::byteInterval, Expectation::Kind::check,
};

// The monitor's findings that a file may name. One that is not in this list is refused by
// expectation() as unknown, whatever findingKey() calls it.
constexpr monitor::Finding kFindings[] = {
    monitor::Finding::controllerInHigh, monitor::Finding::controllerInLow, monitor::Finding::noData,
    monitor::Finding::notLines,         monitor::Finding::periodOff,       monitor::Finding::spike,
};

std::string cited(const std::string &text)
{
    // The cut is made on the raw bytes, before escaping, so what is shown can be longer than 40
    // characters. A value of exactly 40 bytes is shown whole, one of 41 loses its last byte and
    // gets the dots.
    std::string s = "'" + protocol::escapedText(text.substr(0, kShownChars), "'\\");
    if (text.size() > kShownChars) s += "...";
    return s + "'";
}

std::string joined(const std::vector<std::string> &words)
{
    std::string s;
    // The separator goes before a word and depends on its place: three words give "a, b or c", two
    // give "a or b", and one stands alone.
    for (size_t i = 0; i < words.size(); ++i) s += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return s;
}

// The reading of one file: every message names it and the line of the node at fault.
class Reader {
public:
    // `folder` is where a scene file's relative name starts from. `caught` is kept as a bare
    // pointer and handed to the read of that file, so it has to outlive the Reader.
    Reader(std::string path, std::string folder, const std::atomic<int> *caught)
        : path_(std::move(path)), folder_(std::move(folder)), caught_(caught)
    {}

    Scenario read(std::string_view text);

private:
    // The fields of one map, each key once and known.
    class Fields {
    public:
        Fields(const Reader &reader, const YAML::Node &map, const std::string &what, std::vector<std::string> keys);
        bool has(const std::string &key) const { return fields_.count(key) != 0; }
        // at() throws std::out_of_range for a key the map does not have, and that would carry no
        // line of the file: ask has() first, or take the key from only().
        const YAML::Node &operator[](const std::string &key) const { return fields_.at(key); }
        const YAML::Node &map() const { return map_; }
        std::optional<std::string> only(const std::vector<std::string> &keys, bool required) const;

    private:
        // A reference, used by only() after construction, so a Fields must not outlive its Reader.
        const Reader &reader_;
        YAML::Node map_;
        std::string what_;
        std::map<std::string, YAML::Node> fields_;
    };

    // Both fail functions end by throwing, and [[noreturn]] says so: boolean(), tolerance() and
    // sceneFile() rely on it to end without a return value on their failing path.
    [[noreturn]] void fail(const YAML::Node &at, const std::string &why) const;
    [[noreturn]] void failAt(size_t line, const std::string &why) const;
    std::string scalar(const YAML::Node &node, const std::string &what) const;
    double number(const YAML::Node &node, const std::string &what, double min, double max) const;
    double seconds(const YAML::Node &node, const std::string &what) const;
    bool boolean(const YAML::Node &node, const std::string &what) const;
    Tolerance tolerance(const YAML::Node &node, const std::string &what, const char *unit) const;
    const YAML::Node &list(const YAML::Node &node, const std::string &what, size_t max) const;

    sim::SceneObject object(const YAML::Node &node, const std::string &what) const;
    sim::Scene steps(const YAML::Node &node) const;
    sim::Scene sceneFile(const YAML::Node &node, std::string &path) const;
    void faults(const YAML::Node &node, sim::WireFaultPlan &plan) const;
    void power(const YAML::Node &node, sim::WireFaultPlan &plan) const;
    void diagnosis(const YAML::Node &node, monitor::DiagnosisSettings &settings) const;
    Expectation expectation(const YAML::Node &node, size_t index, double duration) const;

    std::string path_;
    std::string folder_;
    const std::atomic<int> *caught_;
    std::string name_;  // the scenario's name once read, for the report of a fault after it
};

size_t lineOf(const YAML::Node &node) { return node.Mark().line >= 0 ? static_cast<size_t>(node.Mark().line) + 1 : 0; }

// The line of the last "---" before `before` (0: the whole text), where a second document begins.
// Only where each document starts: enough to tell one document from two.
class DocumentStarts : public YAML::EventHandler {
public:
    size_t line = 0;  // of the last document begun
    void OnDocumentStart(const YAML::Mark &mark) override
    {
        // A later document overwrites an earlier one, so after two documents have been handled
        // this is the line of the second.
        line = mark.line >= 0 ? static_cast<size_t>(mark.line) + 1 : 0;
    }
    // The handlers from here on are pure virtual in yaml-cpp, so they need bodies, though the
    // content of a document is of no interest here.
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark &, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &) override {}
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

bool isSeparator(std::string_view row)
{
    // What follows the three dashes decides: "--- a" is a separator and "----" or "---a" is not.
    // The '\r' covers files with CRLF line ends, as rows are cut at '\n' alone.
    return row.substr(0, 3) == "---" && (row.size() == 3 || row[3] == ' ' || row[3] == '\t' || row[3] == '\r');
}

// Line `line` (from 1) of `text`, without its line break; empty past the end.
std::string_view rowAt(std::string_view text, size_t line)
{
    size_t at = 0;
    for (size_t l = 1; l < line && at < text.size(); ++l) at = std::min(text.find('\n', at), text.size()) + 1;
    if (at >= text.size()) return {};
    return text.substr(at, std::min(text.find('\n', at), text.size()) - at);
}

size_t separatorLine(std::string_view text, size_t before)
{
    size_t found = 0, line = 1;
    for (size_t at = 0; at < text.size() && (before == 0 || line < before); ++line) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view row = text.substr(at, end - at);
        if (isSeparator(row)) found = line;
        at = end + 1;
    }
    return found ? found : before;
}

void Reader::failAt(size_t line, const std::string &why) const
{
    // The exception carries the line and the scenario's name beside the message, so a report can
    // use them without taking the text apart. The name is empty for a fault found before read()
    // has seen it, and ScenarioError then falls back on the file's name.
    throw ScenarioError(path_ + ": " + (line > 0 ? "line " + std::to_string(line) + ": " : "") + why, path_, line,
                        name_);
}

void Reader::fail(const YAML::Node &at, const std::string &why) const { failAt(lineOf(at), why); }

Reader::Fields::Fields(const Reader &reader, const YAML::Node &map, const std::string &what,
                       std::vector<std::string> keys)
    : reader_(reader), map_(map), what_(what)
{
    // A key written with nothing after it has a null node, which is no map, so it is refused here
    // too.
    if (!map.IsMap()) reader.fail(map, what + ": a map of keys is expected here");
    // The whole map is checked on construction, before the caller looks at a value. A misspelt key
    // is therefore reported as unknown, and not as the absence of the key that was meant. The node
    // cited is the key's own, which gives the exact line within a long map.
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it->first.IsScalar()) reader.fail(it->first, what + ": a key is a plain word");
        const std::string key = it->first.Scalar();
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            reader.fail(it->first, what + ": unknown key " + cited(key) + " (the keys are " + joined(keys) + ")");
        // yaml-cpp keeps both entries of a repeated key, so the second one shows as an emplace
        // that inserts nothing. Without this test the later value would be dropped in silence.
        if (!fields_.emplace(key, it->second).second) reader.fail(it->first, what + ": " + cited(key) + " twice");
    }
}

// The one key of `keys` the map has: none (when not required) or exactly one.
std::optional<std::string> Reader::Fields::only(const std::vector<std::string> &keys, bool required) const
{
    std::optional<std::string> found;
    for (const std::string &key : keys) {
        if (!has(key)) continue;
        // Stops at the second key found, so with three given the message names the first two in
        // the order of `keys`, which need not be the file's order.
        if (found) reader_.fail(map_, what_ + ": give " + *found + " or " + key + ", not both");
        found = key;
    }
    if (!found && required) reader_.fail(map_, what_ + ": give one of " + joined(keys));
    return found;
}

std::string Reader::scalar(const YAML::Node &node, const std::string &what) const
{
    // A null node is not a scalar to yaml-cpp: "name:" with nothing behind it ends here as
    // "nothing", whereas name: "" passes as an empty text and is left to the caller to refuse.
    if (!node.IsScalar()) fail(node, what + ": a single value is expected, not " + (node.IsNull() ? "nothing" : node.IsMap() ? "a map" : "a list"));
    // The text as written, with quotes and escapes resolved but no type applied: 5 and "5" read
    // alike, and the number and time parsers below do their own conversion.
    return node.Scalar();
}

double Reader::number(const YAML::Node &node, const std::string &what, double min, double max) const
{
    const std::string text = scalar(node, what);
    double v;
    // `v` has no value until the parse succeeds, and the failing branch does not come back. The
    // bounds are inclusive: for miso-flip, limited to 0 and 1, a 1 is taken and 1.5 is answered
    // with "is not a number from 0 to 1".
    if (!protocol::parseDecimal(text, min, max, v)) {
        char range[96];
        // Plain decimals, as the file takes them: 1000000000, never 1e+09.
        if (max == DBL_MAX) std::snprintf(range, sizeof range, "a number of %.15g or more", min);
        else std::snprintf(range, sizeof range, "a number from %.15g to %.15g", min, max);
        fail(node, what + ": " + cited(text) + " is not " + range);
    }
    return v;
}

// "5 s", "150 ms", "150ms", "2": seconds of virtual time, with an optional unit s, ms, us or ns.
bool parseSeconds(std::string text, double &seconds)
{
    // YAML's authors write a blank between the number and its unit; the command line has none.
    const size_t number = text.find_last_of("0123456789.") + 1;
    // Only the blanks right after the last digit or point go. In "150 ms" the number ends at 3 and
    // the unit starts at 4, so one character is erased and "150ms" is left. For "2" nothing
    // follows: find_first_not_of gives npos, and erase() clamps the huge count to what is there. A
    // text without a digit has npos + 1 = 0 as its number's end.
    text.erase(number, text.find_first_not_of(' ', number) - number);
    return protocol::parseTime(text, seconds);
}

double Reader::seconds(const YAML::Node &node, const std::string &what) const
{
    const std::string text = scalar(node, what);
    double s;
    // 0 is accepted here, as the time of a first step or the start of a span may be 0. A caller
    // that needs a positive time, such as the duration or a period, tests for that itself.
    if (!parseSeconds(text, s) || s > kMaxDurationSeconds)
        fail(node, what + ": " + cited(text) + " is not a time from 0 to 86400 s (seconds, or with a unit s, ms, us, ns)");
    return s;
}

bool Reader::boolean(const YAML::Node &node, const std::string &what) const
{
    const std::string text = scalar(node, what);
    // The comparison is exact and looks at the text, not at a YAML type: "Yes" and "on" are
    // refused.
    if (text == "true" || text == "yes") return true;
    if (text == "false" || text == "no") return false;
    fail(node, what + ": " + cited(text) + " is not yes, no, true or false");
}

// "0.5 %" relative to the expected value, or an amount with the figure's unit ("2 ms", "0.01 m",
// "0.01").
Tolerance Reader::tolerance(const YAML::Node &node, const std::string &what, const char *unit) const
{
    std::string text = scalar(node, what);
    Tolerance t;
    // The unit "m" selects metres; any other value means a time. A percentage is read the same way
    // for both.
    const bool metres = std::strcmp(unit, "m") == 0;
    if (!text.empty() && text.back() == '%') {
        text.pop_back();
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // Kept as a fraction: "0.5 %" loses its sign and blank, parses as 0.5 and is stored as
        // 0.005. A number that does not parse, or lies above 100, falls through to the failure at
        // the end.
        t.relative = true;
        if (protocol::parseDecimal(text, 0, 100, t.amount)) {
            t.amount /= 100;
            return t;
        }
    } else if (metres) {
        // The size test leaves a lone "m" as it is, so that a unit without a number does not turn
        // into an empty text.
        if (text.size() > 1 && text.back() == 'm') text.pop_back();
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (protocol::parseDecimal(text, 0, DBL_MAX, t.amount)) return t;
    } else if (parseSeconds(text, t.amount)) {
        return t;
    }
    // The node is read again because `text` may have lost its unit by now, and the message has to
    // quote what stands in the file.
    fail(node, what + ": " + cited(scalar(node, what)) + " is not a tolerance (" +
                   (metres ? "metres, or a percentage up to 100 %: 0.01 m, 1 %"
                           : "a time or a percentage up to 100 %: 2 ms, 0.5 %") +
                   ")");
}

const YAML::Node &Reader::list(const YAML::Node &node, const std::string &what, size_t max) const
{
    // An empty list passes, and callers that need an entry test for it. The node comes back by
    // reference so that the call can stand in a range-for; the node passed in must outlive the
    // loop.
    if (!node.IsSequence()) fail(node, what + ": a list is expected here");
    if (node.size() > max) fail(node, what + ": more than " + std::to_string(max) + " entries");
    return node;
}

sim::SceneObject Reader::object(const YAML::Node &node, const std::string &what) const
{
    const Fields f(*this, node, what, {"distance", "width", "amplitude"});
    if (!f.has("distance")) fail(node, what + ": give its distance (metres)");
    sim::SceneObject o;
    const double unbounded = DBL_MAX;
    // Distance alone is required. Without width or amplitude the SceneObject keeps the value it
    // was built with.
    o.distanceMetres = number(f["distance"], what + ": distance", 0, unbounded);
    if (f.has("width")) o.widthMicroseconds = number(f["width"], what + ": width", 0, unbounded);
    if (f.has("amplitude")) o.amplitude = number(f["amplitude"], what + ": amplitude", 0, 1);
    return o;
}

// Rows of objects over time, as the scene file's rows: each object by its place in the row,
// null where it is not there.
sim::Scene Reader::steps(const YAML::Node &node) const
{
    std::vector<sim::Scene::Row> rows;
    size_t cells = 0;
    for (const YAML::Node &step : list(node, "steps", kMaxSteps)) {
        const std::string what = "steps: step " + std::to_string(rows.size() + 1);
        const Fields f(*this, step, what, {"at", "objects", "mode"});
        if (!f.has("at")) fail(step, what + ": give its time (at)");
        sim::Scene::Row row;
        row.seconds = seconds(f["at"], what + ": at");
        // Times must rise strictly: a step at 2 s after one at 2 s is refused just like one at 1
        // s. An instant change is asked for with mode: step, not with two rows at one time.
        if (!rows.empty() && row.seconds <= rows.back().seconds)
            fail(f["at"], what + ": its time does not come after the step before it");
        if (f.has("objects")) {
            // The sizes are added up before this step's objects are read, so a file with too many
            // is stopped without building them.
            cells += list(f["objects"], what + ": objects", kMaxObjects).size();
            if (cells > kMaxSceneCells)
                fail(f["objects"], what + ": the steps hold more than " + std::to_string(kMaxSceneCells) + " objects");
            for (const YAML::Node &o : list(f["objects"], what + ": objects", kMaxObjects)) {
                // An empty optional holds the place, because an object is known by its column: in
                // [null, {distance: 3}] the 3 m object stays the second one, and the first is
                // absent at this step.
                if (o.IsNull()) row.objects.emplace_back();
                else row.objects.emplace_back(object(o, what + ": object " + std::to_string(row.objects.size() + 1)));
            }
        }
        if (f.has("mode")) {
            const std::string mode = scalar(f["mode"], what + ": mode");
            // "linear" needs no assignment: it is what a step without a mode gets.
            if (mode == "step") row.step = true;
            else if (mode != "linear") fail(f["mode"], what + ": mode " + cited(mode) + " is not linear or step");
        }
        rows.push_back(std::move(row));
    }
    if (rows.empty()) fail(node, "steps: give at least one step");
    // The widest step sets the width of the table. The total has to be tested again because
    // filling up the short rows costs cells too: 100 steps of one object and one step of 50 list
    // 150 objects but make 101 x 50 = 5050 cells.
    size_t columns = 0;
    for (const sim::Scene::Row &r : rows) columns = std::max(columns, r.objects.size());
    if (columns * rows.size() > kMaxSceneCells)
        fail(node, "steps: " + std::to_string(rows.size()) + " steps of " + std::to_string(columns) +
                       " objects are more than " + std::to_string(kMaxSceneCells) + " in all");
    for (sim::Scene::Row &r : rows) r.objects.resize(columns);  // an object a step leaves out is not there
    return sim::Scene(std::move(rows));
}

sim::Scene Reader::sceneFile(const YAML::Node &node, std::string &path) const
{
    const std::string name = scalar(node, "scene");
    if (name.empty()) fail(node, "scene: give a scene file");
    if (std::filesystem::path(name).is_absolute())
        fail(node, "scene: " + cited(name) + " is not relative to the scenario's folder: name the scene from there");
    // The path is resolved against the scenario's folder and not the working directory, so a
    // scenario finds its scene wherever the program is started. It goes out through `path` before
    // the file is read.
    const std::filesystem::path file = std::filesystem::path(folder_) / name;
    path = file.string();
    // A scene may be 16 times as large as a scenario file, as it can hold a long series of rows.
    protocol::InputText in = protocol::readInput(file.string(), kMaxFileBytes * 16, caught_);
    if (in.error) fail(node, "scene: cannot read " + cited(file.string()) + ": " + std::strerror(in.error));
    if (in.tooLarge) fail(node, "scene: " + cited(name) + " is larger than 16 MB");
    try {
        return sim::parseSceneFile(std::move(in.text));
    } catch (const protocol::InputError &e) {
        // The scene parser's own message is wrapped, so that the error cites the scenario's line
        // that names the scene and keeps the parser's reason behind it.
        fail(node, "scene " + cited(name) + ": " + e.what());
    }
}

void Reader::faults(const YAML::Node &node, sim::WireFaultPlan &plan) const
{
    const Fields f(*this, node, "faults", {"seed", "miso-flip", "miso-drop", "mosi-flip"});
    if (f.has("seed")) {
        // The seed does not go through number(): a double holds whole numbers exactly only up to
        // 2^53, so large seeds would be rounded to a neighbour.
        const std::string text = scalar(f["seed"], "faults: seed");
        if (!protocol::parseWhole(text, 0, UINT64_MAX, plan.seed))
            fail(f["seed"], "faults: seed: " + cited(text) + " is not a seed from 0 to 18446744073709551615");
    }
    // A key that is left out leaves the plan's own value in place.
    if (f.has("miso-flip")) plan.misoFlip = number(f["miso-flip"], "faults: miso-flip", 0, 1);
    if (f.has("miso-drop")) plan.misoDrop = number(f["miso-drop"], "faults: miso-drop", 0, 1);
    if (f.has("mosi-flip")) plan.mosiFlip = number(f["mosi-flip"], "faults: mosi-flip", 0, 1);
}

// The chip's power: glitches, and spans unplugged (plug left out: for good).
void Reader::power(const YAML::Node &node, sim::WireFaultPlan &plan) const
{
    size_t n = 0;
    for (const YAML::Node &event : list(node, "power", kMaxSteps)) {
        const std::string what = "power: event " + std::to_string(++n);
        const Fields f(*this, event, what, {"glitch", "unplug", "plug"});
        // only() either throws or returns a key when `required` is true, so the dereference has a
        // value behind it.
        const std::string kind = *f.only({"glitch", "unplug"}, true);
        if (kind == "glitch") {
            if (f.has("plug")) fail(event, what + ": plug belongs to an unplug");
            plan.chipResets.push_back(seconds(f["glitch"], what + ": glitch"));
            continue;
        }
        sim::PowerLoss loss;
        // Infinity stands for a plug that does not come, so a time compared with `on` is before
        // it; the value is replaced below when the event has a plug.
        loss.on = std::numeric_limits<double>::infinity();
        loss.off = seconds(f["unplug"], what + ": unplug");
        if (f.has("plug")) {
            loss.on = seconds(f["plug"], what + ": plug");
            // Equal times are refused too, so an unplugged span has a length above 0.
            if (loss.on <= loss.off) fail(f["plug"], what + ": plug must come after unplug");
        }
        plan.chipAbsent.push_back(loss);
    }
}

// The serial monitor's settings for the scenario's stream: the pass period and the spike threshold.
void Reader::diagnosis(const YAML::Node &node, monitor::DiagnosisSettings &settings) const
{
    const Fields f(*this, node, "diagnosis", {"period", "spike"});
    if (f.has("period")) {
        const std::string text = scalar(f["period"], "diagnosis: period");
        // 0 is the stored form of "off". That is why a typed 0 is refused below: it would switch
        // the check off without saying so.
        if (text == "off") settings.periodSeconds = 0;
        else if (text == "nominal") settings.periodSeconds = protocol::kPassSeconds;
        else {
            settings.periodSeconds = seconds(f["period"], "diagnosis: period");
            if (settings.periodSeconds <= 0)
                fail(f["period"], "diagnosis: period: must be longer than 0 s (or nominal, or off)");
        }
    }
    if (f.has("spike")) {
        const std::string text = scalar(f["spike"], "diagnosis: spike");
        if (text == "off") {
            settings.spikeMetres = 0;
        } else {
            // A copy is trimmed, so that `text` can still be quoted as it was written. "0.5 m"
            // loses the unit and then the blank and parses as 0.5.
            std::string metres = text;
            if (metres.size() > 1 && metres.back() == 'm') metres.pop_back();
            while (!metres.empty() && metres.back() == ' ') metres.pop_back();
            if (!protocol::parseDecimal(metres, 0, DBL_MAX, settings.spikeMetres) || settings.spikeMetres <= 0)
                fail(f["spike"], "diagnosis: spike: " + cited(text) + " is not a jump in metres (0.5 m) or off");
        }
    }
}

Expectation Reader::expectation(const YAML::Node &node, size_t index, double duration) const
{
    // Named by its name once it has one that can be read, by its place before.
    std::string at = "expect: entry " + std::to_string(index);
    if (node.IsMap())
        for (auto it = node.begin(); it != node.end(); ++it)
            if (it->first.IsScalar() && it->first.Scalar() == "name" && it->second.IsScalar() &&
                !it->second.Scalar().empty() && it->second.Scalar().size() <= kMaxTextBytes) {
                // Done ahead of the Fields check, so that an unknown or doubled key is already
                // reported under the entry's name. An unsuitable name is passed over here and
                // refused further down, with the entry's place in the list.
                at = "expect " + cited(it->second.Scalar());
                break;
            }
    std::vector<std::string> kinds;
    // The kinds are keys of the same map as the qualifiers, so both go into the list of known
    // keys. kKinds is the source for the keys, for the one-kind test and for the way back from key
    // to kind.
    for (Expectation::Kind k : kKinds) kinds.emplace_back(kindKey(k));
    std::vector<std::string> keys = {"name", "shows", "distance", "within", "fires", "holds"};
    keys.insert(keys.end(), kinds.begin(), kinds.end());
    const Fields f(*this, node, at, keys);

    Expectation e;
    e.fileLine = lineOf(node);
    if (!f.has("name")) fail(node, at + ": give it a name");
    e.name = scalar(f["name"], at + ": name");
    if (e.name.empty() || e.name.size() > kMaxTextBytes) fail(f["name"], at + ": a name of 1 to 1024 bytes");
    const std::string what = "expect " + cited(e.name);
    // Exactly one kind per entry: none or two end in only().
    const std::string kind = *f.only(kinds, true);
    for (Expectation::Kind k : kKinds)
        if (kind == kindKey(k)) e.kind = k;
    const YAML::Node &value = f[kind];

    // Which qualifiers go with the kind.
    using K = Expectation::Kind;
    const bool lineKind = e.kind == K::line || e.kind == K::lines;
    const bool timing = e.kind == K::period || e.kind == K::byteInterval;
    const std::vector<std::pair<std::string, bool>> qualifiers = {
        {"shows", lineKind}, {"distance", lineKind}, {"within", lineKind || timing},
        {"fires", e.kind == K::finding}, {"holds", e.kind == K::check}};
    // A qualifier that does not fit the kind is refused instead of ignored, so an author does not
    // believe in a condition that nothing tests. "within" passes here for a line with shows and is
    // refused at the end of this function, where that choice is known.
    for (const auto &[q, allowed] : qualifiers)
        if (f.has(q) && !allowed) fail(f[q], what + ": " + q + " does not go with " + kind);

    switch (e.kind) {
    case K::line:
        // The cast drops a fraction, and the comparison with the value read again finds it: 2.5
        // gives 2, which is not 2.5, while 3 gives 3. The range is tested before the cast, so the
        // value fits.
        e.lineNumber = static_cast<size_t>(number(value, what + ": line", 1, 1e9));
        if (static_cast<double>(e.lineNumber) != number(value, what + ": line", 1, 1e9))
            fail(value, what + ": line: a line number is whole, from 1 to 1000000000");
        break;
    case K::lines: {
        const YAML::Node &span = list(value, what + ": lines", 2);
        if (span.size() != 2) fail(value, what + ": lines: give two times, [from, to]");
        e.from = seconds(span[0], what + ": lines: from");
        e.to = seconds(span[1], what + ": lines: to");
        // Together the three tests leave 0 <= from < to <= duration. In a run of 20 s, [18, 20] is
        // taken and [18, 21] is not. A start at or after the duration would fail the last test as
        // well; it is tested first for the more exact message.
        if (e.to <= e.from) fail(value, what + ": lines: the second time must come after the first");
        if (e.from >= duration) fail(value, what + ": lines: the span begins after the run's duration");
        // The run ends at its duration: a span past it could never be met.
        if (e.to > duration) fail(value, what + ": lines: the span ends after the run's duration");
        break;
    }
    case K::appears:
    case K::never:
        // The limit counts the bytes after YAML has resolved its escapes, so "\r\n" in double
        // quotes is two bytes.
        e.text = scalar(value, what + ": " + kind);
        if (e.text.empty() || e.text.size() > kMaxTextBytes) fail(value, what + ": a text of 1 to 1024 bytes");
        break;
    case K::finding: {
        const std::string key = scalar(value, what + ": finding");
        // Findings of the monitor and register rules share one key, so both loops add to the list
        // of names, and an unknown key is answered with all that are accepted.
        std::vector<std::string> names;
        bool known = false;
        for (monitor::Finding finding : kFindings) {
            names.emplace_back(monitor::findingKey(finding));
            if (key == names.back()) {
                e.finding = finding;
                known = true;
            }
        }
        for (simboard::RegisterRule rule : simboard::kRegisterRuleList) {
            names.emplace_back(simboard::registerRuleKey(rule));
            if (key == names.back()) {
                // This flag tells which of `finding` and `rule` holds the answer; the other one is
                // left at its initial value.
                e.registerFinding = true;
                e.rule = rule;
                known = true;
            }
        }
        if (!known) fail(value, what + ": finding " + cited(key) + " is not " + joined(names));
        if (f.has("fires")) e.fires = boolean(f["fires"], what + ": fires");
        break;
    }
    case K::period:
    case K::byteInterval: {
        const std::string text = scalar(value, what + ": " + kind);
        const bool nominal = text == "nominal";
        if (nominal) {
            e.seconds = 0;  // the protocol's, filled in by the judge
        } else {
            e.seconds = seconds(value, what + ": " + kind);
            // 0 is how nominal is stored, so a typed 0 would be taken for it.
            if (e.seconds <= 0) fail(value, what + ": " + kind + " must be longer than 0 s");
        }
        // A tolerance in the file wins over the protocol's, for nominal as well; a figure of the
        // author's own has no default to fall back on and must bring one.
        if (f.has("within")) {
            e.tolerance = tolerance(f["within"], what + ": within", "s");
        } else if (nominal) {
            e.tolerance = Tolerance{protocol::kTimingTolerance, true};  // what the protocol allows, as ranvale_check holds it
        } else {
            fail(node, what + ": give its tolerance (within: 0.1 % or within: 1 ms), or take nominal's");
        }
        break;
    }
    case K::check:
        if (f.has("holds")) e.holds = boolean(f["holds"], what + ": holds");
        // "all" leaves `checks` empty, which is its stored form. The empty list is refused below
        // for that reason: [] would otherwise be read as all of them.
        if (value.IsScalar() && value.Scalar() == "all") break;
        if (!value.IsSequence())
            fail(value, what + ": check: give all, or a list of the checks of ranvale_check ([frames, answers])");
        for (const YAML::Node &id : list(value, what + ": check", 64)) {
            const std::string name = scalar(id, what + ": check");
            const std::vector<std::string> known(std::begin(check::kCheckIds), std::end(check::kCheckIds));
            // Names are tested here, while the line is at hand, so a misspelt check is found
            // before the run and not after it.
            if (std::find(known.begin(), known.end(), name) == known.end())
                fail(id, what + ": check: " + cited(name) + " is not " + joined(known));
            e.checks.push_back(name);
        }
        if (e.checks.empty()) fail(value, what + ": check: give all, or at least one check");
        break;
    }

    if (lineKind) {
        // A line is judged by its text or by its distance. Only the distance has a tolerance, and
        // it has to be given: "within: 1 %" is stored as a relative 0.01, "within: 0.001 m" as an
        // absolute 0.001.
        const std::optional<std::string> how = f.only({"shows", "distance"}, true);
        if (*how == "shows") {
            e.byText = true;
            e.text = scalar(f["shows"], what + ": shows");
            if (e.text.empty() || e.text.size() > kMaxTextBytes) fail(f["shows"], what + ": shows: a text of 1 to 1024 bytes");
            if (f.has("within")) fail(f["within"], what + ": within goes with distance, not with shows");
        } else {
            e.distance = number(f["distance"], what + ": distance", 0, DBL_MAX);
            if (!f.has("within")) fail(node, what + ": give its tolerance (within: 0.001 m or within: 1 %)");
            e.tolerance = tolerance(f["within"], what + ": within", "m");
        }
    }
    return e;
}

Scenario Reader::read(std::string_view text)
{
    YAML::Node root;
    try {
        // YAML::LoadAll never returns on some bytes (a lone ',' at the top), so the first
        // document is loaded alone and the parser is asked once whether another follows.
        root = YAML::Load(std::string(text));
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        DocumentStarts starts;
        // The first call consumes the document already loaded above, the second is true when there
        // is another one after it. The && keeps that order and leaves `starts` with the second
        // document's line.
        if (parser.HandleNextDocument(starts) && parser.HandleNextDocument(starts)) {
            const size_t at = separatorLine(text, starts.line);
            if (at == starts.line && !isSeparator(rowAt(text, at)))
                failAt(at, "not YAML: the parser reads nothing from here on");
            failAt(at, "a second YAML document: a scenario file is one document (no second ---)");
        }
    } catch (const YAML::DeepRecursion &e) {
        failAt(static_cast<size_t>(e.mark.line) + 1, "nested too deep");
    } catch (const YAML::Exception &e) {
        failAt(e.mark.line >= 0 ? static_cast<size_t>(e.mark.line) + 1 : 0, "not YAML: " + e.msg);
    }
    if (root.IsNull()) failAt(1, "empty: a scenario gives at least its duration and its expectations");
    // The name first, when it is one, so that a fault anywhere else is reported under it.
    if (root.IsMap() && root["name"] && root["name"].IsScalar() && !root["name"].Scalar().empty() &&
        root["name"].Scalar().size() <= kMaxTextBytes)
        name_ = root["name"].Scalar();
    // From here on the top-level keys are known and single, and `f` is the way to them. The order
    // of reading below matters in places: expectations need the duration, and the trace limit
    // needs the expectations.
    const Fields f(*this, root, "scenario",
                   {"name", "duration", "objects", "scene", "steps", "chip", "faults", "power", "diagnosis", "expect"});

    Scenario s;
    s.path = path_;
    // "runs/fall.yaml" is called "fall" until a name is given. ScenarioError uses the same
    // fallback, so a broken file is reported under the name it would have when it works.
    s.name = std::filesystem::path(path_).stem().string();
    if (f.has("name")) {
        s.name = scalar(f["name"], "name");
        if (s.name.empty() || s.name.size() > kMaxTextBytes) fail(f["name"], "name: a name of 1 to 1024 bytes");
    }
    if (!f.has("duration")) fail(root, "give the run's duration in virtual time (duration: 20 s)");
    s.durationSeconds = seconds(f["duration"], "duration");
    if (s.durationSeconds <= 0) fail(f["duration"], "duration: must be longer than 0 s");

    // The three ways to give a scene exclude one another, and none at all is allowed: the scene
    // then stays as Scenario has it.
    if (const std::optional<std::string> stimulus = f.only({"objects", "scene", "steps"}, false)) {
        if (*stimulus == "objects") {
            std::vector<sim::SceneObject> still;
            for (const YAML::Node &o : list(f["objects"], "objects", kMaxObjects))
                still.push_back(object(o, "objects: object " + std::to_string(still.size() + 1)));
            s.scene = sim::Scene(still);
        } else if (*stimulus == "scene") {
            s.scene = sceneFile(f["scene"], s.sceneFile);
        } else {
            s.scene = steps(f["steps"]);
        }
    }
    if (f.has("chip")) {
        const std::string chip = scalar(f["chip"], "chip");
        if (chip == "ok") s.chip = sim::ChipPresence::ok;
        else if (chip == "absent-high") s.chip = sim::ChipPresence::absentHigh;
        else if (chip == "absent-low") s.chip = sim::ChipPresence::absentLow;
        else fail(f["chip"], "chip: " + cited(chip) + " is not ok, absent-high or absent-low");
    }
    if (f.has("faults")) faults(f["faults"], s.faults);
    // Power events go into the same plan as the wire faults, so the test for an absent chip below
    // covers both.
    if (f.has("power")) power(f["power"], s.faults);
    if (f.has("diagnosis")) diagnosis(f["diagnosis"], s.diagnosis);
    // With no chip on the wires there is nothing for a fault to act on, and the scenario is
    // refused instead of running without its faults. The line cited is that of faults when both
    // keys are there, otherwise that of power.
    if (s.faults.any() && s.chip != sim::ChipPresence::ok)
        fail(f.has("faults") ? f["faults"] : f["power"], "there is no chip to fault with chip: " + scalar(f["chip"], "chip"));

    if (!f.has("expect")) fail(root, "give the expectations (expect: a list)");
    std::set<std::string> names;
    for (const YAML::Node &e : list(f["expect"], "expect", kMaxExpectations)) {
        // The place counts from 1 for the messages. The duration is passed in because spans of
        // lines are measured against it, which is why it has been read and tested by now.
        s.expectations.push_back(expectation(e, s.expectations.size() + 1, s.durationSeconds));
        // Names are how results are told apart in a report, so a second use is refused; the
        // comparison is exact, case included.
        if (!names.insert(s.expectations.back().name).second)
            fail(e, "expect " + cited(s.expectations.back().name) + ": the name is taken by an earlier one");
    }
    if (s.expectations.empty()) fail(f["expect"], "expect: give at least one expectation");
    // This has to wait until the expectations are read, as one of them decides whether a trace is
    // needed. Without a check the duration may go up to the 86400 s that seconds() allows.
    if (s.needsTrace() && s.durationSeconds > kMaxCheckedSeconds)
        fail(f["duration"], "duration: a check of the trace reads all of it: at most 3600 s with one");
    return s;
}

}  // namespace

// The message can quote bytes of the file or a path, so it is escaped once here for all who print
// it. An empty name is replaced by the file's name without folder and extension.
ScenarioError::ScenarioError(const std::string &what, const std::string &path, size_t line, std::string name)
    : protocol::InputError(protocol::escapedText(what, "", true)),
      line_(line),
      name_(name.empty() ? std::filesystem::path(path).stem().string() : std::move(name))
{}

// The one spelling of a kind, used to accept keys and to name them in messages. A new kind needs a
// case here and an entry in kKinds, or a file cannot ask for it.
const char *kindKey(Expectation::Kind kind)
{
    switch (kind) {
    case Expectation::Kind::line: return "line";
    case Expectation::Kind::lines: return "lines";
    case Expectation::Kind::appears: return "appears";
    case Expectation::Kind::never: return "never";
    case Expectation::Kind::finding: return "finding";
    case Expectation::Kind::period: return "period";
    case Expectation::Kind::byteInterval: return "byte-interval";
    case Expectation::Kind::check: return "check";
    }
    return "?";
}

monitor::DiagnosisSettings Scenario::defaultDiagnosis()
{
    // The period is on by default, with the value that "period: nominal" gives; the other settings
    // stay as the monitor has them.
    monitor::DiagnosisSettings settings;
    settings.periodSeconds = protocol::kPassSeconds;  // as the monitor holds a board's lines against it
    return settings;
}

bool Scenario::expects(simboard::RegisterRule rule) const
{
    // `registerFinding` is tested before the rule because `rule` says nothing in a finding of the
    // monitor's. An expectation that the rule does not fire counts as well: it names the rule all
    // the same.
    return std::any_of(expectations.begin(), expectations.end(), [rule](const Expectation &e) {
        return e.kind == Expectation::Kind::finding && e.registerFinding && e.rule == rule;
    });
}

bool Scenario::needsTrace() const
{
    // A check counts whether it is expected to hold or not, as either verdict has to come from the
    // trace.
    return std::any_of(expectations.begin(), expectations.end(),
                       [](const Expectation &e) { return e.kind == Expectation::Kind::check; });
}

Scenario parseScenario(std::string_view text, const std::string &path, const std::string &folder,
                       const std::atomic<int> *caught)
{
    // `path` is not opened here: it serves the messages and the default name, so a text from
    // elsewhere can be parsed with any label. A fresh Reader per call keeps the name of one
    // scenario out of the errors of the next.
    return Reader(path, folder, caught).read(text);
}

Scenario readScenarioFile(const std::string &path, const std::atomic<int> *caught)
{
    const protocol::InputText in = protocol::readInput(path, kMaxFileBytes, caught);
    // Neither of these errors has a line to cite, as no text has been parsed; they carry the path,
    // from which the report takes its name.
    if (in.error) throw ScenarioError(path + ": cannot read it: " + std::strerror(in.error), path);
    if (in.tooLarge) throw ScenarioError(path + ": larger than 1 MB: not a scenario file", path);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare "fall.yaml" has an empty parent path, so "." stands in for the current folder;
    // "runs/fall.yaml" gives "runs", and its scenes are looked for there.
    return parseScenario(in.text, path, folder.empty() ? "." : folder.string(), caught);
}

}  // namespace scenario
