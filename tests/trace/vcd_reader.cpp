/*
 * Parses VCD text into a list of timed values for each signal and checks its form on the way.
 * readVcd goes word by word, first through the header, which ties identifiers to names, then
 * through times and values. Parsing continues after a fault, but only the first one is kept as the
 * error, so callers should look at that before they trust the lists.
 */
#include "vcd_reader.h"

#include <fstream>
#include <sstream>

namespace tracetest {

const std::vector<VcdValue> &VcdTrace::signal(const std::string &name) const
{
    // An unknown name yields this shared empty list, so a lookup adds nothing to the map.
    static const std::vector<VcdValue> none;
    auto it = signals.find(name);
    return it == signals.end() ? none : it->second;
}

char VcdTrace::levelAt(const std::string &name, int64_t ns) const
{
    // Stays '?' for an unknown name or a time before the first value. The early break relies on
    // the list being in time order.
    char level = '?';
    for (const VcdValue &v : signal(name)) {
        if (v.ns > ns) break;
        level = v.value;
    }
    return level;
}

VcdTrace readVcd(const std::string &text)
{
    VcdTrace t;
    std::istringstream in(text);
    std::map<std::string, std::string> names;  // identifier -> name
    std::string word;
    bool header = true, anyTime = false, inDump = false;
    int64_t now = 0;
    auto fail = [&](const std::string &why) {
        if (t.error.empty()) t.error = why;
    };
    while (in >> word) {
        if (header) {
            if (word == "$var") {
                std::string type, width, id, name, end;
                in >> type >> width >> id >> name >> end;
                if (width != "1" || end != "$end") fail("unexpected $var " + name);
                names[id] = name;
            } else if (word == "$timescale") {
                // Joins the words with single spaces, so a timescale split over several lines
                // still reads "1 ns".
                std::string a;
                while (in >> a && a != "$end") t.timescale += (t.timescale.empty() ? "" : " ") + a;
            } else if (word == "$enddefinitions") {
                in >> word;
                header = false;
            } else if (word == "$comment" || word == "$version" || word == "$date") {
                // Skips the free text, so that a word in it is not taken for a keyword.
                while (in >> word && word != "$end") {}
            }
            continue;
        }
        if (word[0] == '#') {
            int64_t ns = std::stoll(word.substr(1));
            // The first time may have any value; after that a repeated time is a fault as well.
            if (anyTime && ns <= now) fail("time does not increase at " + word);
            if (!anyTime) t.firstNs = ns;
            anyTime = true;
            now = ns;
            t.lastNs = ns;
        } else if (word == "$dumpvars") {
            inDump = true;
        } else if (word == "$end") {
            inDump = false;
        } else {
            // The value and the identifier are one word: "1!" sets the signal with identifier "!"
            // to 1.
            char value = word[0];
            std::string id = word.substr(1);
            auto n = names.find(id);
            if (n == names.end()) {
                fail("unknown identifier in " + word);
                continue;
            }
            if (value != '0' && value != '1' && value != 'z') fail("unexpected value " + word);
            auto &list = t.signals[n->second];
            if (!list.empty() && list.back().value == value)
                fail("value written without a change: " + word + " at " + std::to_string(now));
            // Values inside $dumpvars are the starting levels and do not count as changes.
            if (!inDump) ++t.changes;
            list.push_back({now, value});
        }
    }
    if (header) fail("no $enddefinitions");
    // Each declared signal needs a value at the very first time. The lookup also creates an empty
    // list for a signal that never had one.
    for (const auto &n : names)
        if (t.signals[n.second].empty() || t.signals[n.second].front().ns != t.firstNs)
            fail("no initial value for " + n.second);
    return t;
}

VcdTrace readVcdFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    // A file that cannot be opened leaves the text empty, which readVcd reports as a missing
    // $enddefinitions.
    text << in.rdbuf();
    return readVcd(text.str());
}

}  // namespace tracetest
