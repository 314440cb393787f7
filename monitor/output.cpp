/*
 * Formats lines, findings, events, ports and the closing summary as text for people, JSON objects
 * and CSV rows. The formatting functions return strings without a newline and leave the writing to
 * the caller; the CSV writer alone passes its rows to a file. The time formats share one helper,
 * and the JSON functions end in one dump helper, so times and odd bytes are treated alike
 * throughout. Optional JSON values are mostly left out rather than written as null, so a reader
 * has to test for the key.
 */
#include "monitor/output.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "protocol/counted.h"
#include "protocol/hex.h"

namespace monitor {

namespace {

using Json = nlohmann::ordered_json;

// Times to the microsecond, as the CSV writes them.
double microseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

// One JSON line; bytes of a name or a detail that are not UTF-8 become U+FFFD instead of an exception.
std::string dumped(const Json &object) { return object.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Local time to the millisecond; `withOffset` adds the zone's offset from UTC, "+01:00".
std::string formatLocal(double epochSeconds, const char *format, bool withOffset)
{
    // floor rather than truncation keeps the fraction at or above 0, also for times before the
    // epoch.
    double whole = std::floor(epochSeconds);
    int millis = static_cast<int>(std::lround((epochSeconds - whole) * 1000));
    // Rounding can reach a full second: 59.9996 gives 1000 ms, which would print as ".1000". It is
    // carried over, and the time reads 00.000 of the next minute.
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    const time_t t = static_cast<time_t>(whole);
    struct tm parts;
    if (!std::isfinite(epochSeconds) || !localtime_r(&t, &parts)) return "?";
    char text[80];
    size_t n = std::strftime(text, sizeof text, format, &parts);
    // strftime has no field for milliseconds, so they are appended where its text ended, and the
    // offset after them.
    n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, ".%03d", millis));
    if (withOffset) {
        // The sign is taken apart from the digits, so that both hours and minutes print as
        // positive numbers: -12600 s is -210 minutes and becomes "-03:30".
        const long east = parts.tm_gmtoff / 60;  // minutes
        std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", east < 0 ? '-' : '+', std::labs(east) / 60,
                      std::labs(east) % 60);
    }
    return text;
}

std::string describe(const Line &line)
{
    return std::string(verdictName(line.verdict)) + " (" + protocol::counted(line.bytes.size(), "byte") + ")";
}

}  // namespace

std::string clockTime(double epochSeconds) { return formatLocal(epochSeconds, "%H:%M:%S", false); }

std::string isoTime(double epochSeconds) { return formatLocal(epochSeconds, "%Y-%m-%dT%H:%M:%S", true); }

std::string humanLine(const Line &line, double epochSeconds, double interval)
{
    std::string out = clockTime(epochSeconds) + "  ";
    if (line.valid()) {
        // The number is shown as received, not reformatted from the double, so its trailing zeros
        // survive.
        out += line.number + " m";
    } else {
        out += describe(line) + ": " + protocol::hexBytes(line.bytes, " ", protocol::HexDigits::lower);
    }
    if (interval >= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "  +%.3f s", interval);
        out += text;
    }
    return out;
}

std::string humanDiagnosis(const Diagnosis &diagnosis, double epochSeconds)
{
    std::string out = clockTime(epochSeconds) + "  ! " + findingText(diagnosis.finding);
    if (!diagnosis.detail.empty()) out += " (" + diagnosis.detail + ")";
    return out;
}

std::string jsonLine(const Line &line, double epochSeconds, double interval)
{
    // The ordered JSON type keeps keys in the order they are added, so the output order is set by
    // this code.
    Json out = {{"type", "line"},
                {"host_time", isoTime(epochSeconds)},
                {"seconds", microseconds(line.seconds)},
                {"valid", line.valid()},
                {"verdict", verdictKey(line.verdict)}};
    // A valid line carries its distance twice, as a number to calculate with and as the text
    // received. A malformed line has neither key.
    if (line.valid()) {
        out["distance"] = line.distance;
        out["text"] = line.number;
    }
    if (interval >= 0) out["interval"] = microseconds(interval);
    // The raw bytes are there for valid lines too, so a reading can be checked against what
    // arrived.
    out["raw"] = protocol::hexBytes(line.bytes, "", protocol::HexDigits::lower);
    return dumped(out);
}

std::string jsonDiagnosis(const Diagnosis &diagnosis, double epochSeconds)
{
    return dumped({{"type", "diagnosis"},
                   {"host_time", isoTime(epochSeconds)},
                   {"seconds", microseconds(diagnosis.seconds)},
                   {"finding", findingKey(diagnosis.finding)},
                   {"text", findingText(diagnosis.finding)},
                   {"detail", diagnosis.detail}});
}

std::string jsonEvent(const char *event, const std::string &text, double seconds, double epochSeconds)
{
    // A braced list whose elements are pairs starting with a string becomes a JSON object, not an
    // array.
    return dumped({{"type", "event"},
                   {"event", event},
                   {"host_time", isoTime(epochSeconds)},
                   {"seconds", microseconds(seconds)},
                   {"text", text}});
}

std::string jsonPort(const PortListing &port)
{
    Json out = {{"type", "port"}, {"name", port.name}, {"description", port.description}, {"transport", port.transport}};
    if (port.transport == "usb") {
        // Starts as an object, so a USB port with none of the details known gives "usb":{} and not
        // null.
        Json usb = Json::object();
        // The pairs refer to the port's own strings without copying them, which holds because
        // `port` outlives the loop.
        for (const auto &[key, value] : {std::pair<const char *, const std::string &>{"vendor_id", port.usbVendor},
                                         {"product_id", port.usbProduct},
                                         {"manufacturer", port.usbManufacturer},
                                         {"product", port.usbProductName},
                                         {"serial", port.usbSerial}}) {
            // An empty string stands for an unknown detail and leaves its key out.
            if (!value.empty()) usb[key] = value;
        }
        out["usb"] = usb;
    }
    return dumped(out);
}

std::string jsonSummary(const Statistics &stats, size_t diagnoses, bool timed, RunEnd end, const std::string &goneWhy)
{
    Json out = {{"type", "summary"},
                {"lines", stats.lines()},
                {"readings", stats.readings()},
                {"malformed", stats.malformed()},
                {"joined", stats.joined()},
                {"diagnoses", diagnoses}};
    // Both interval figures need at least one measured interval and a run that was timed;
    // otherwise neither key appears.
    if (timed && stats.intervals() > 0) {
        out["interval_mean"] = microseconds(stats.intervalMean());
        out["interval_spread"] = microseconds(stats.intervalSpread());
    }
    out["end"] = runEndKey(end);
    if (!goneWhy.empty()) out["gone"] = goneWhy;
    return dumped(out);
}

bool CsvWriter::open(const std::string &path, std::string &error)
{
    // The header goes in as the file's head, so a failure to write it is reported by open() and
    // not by the first row.
    return file_.open(path, std::string(kCsvHeader) + "\n", error);
}

// A row has the same six columns whether the line was valid or not. A malformed one leaves the
// distance empty, giving ",,0," in the middle, so a parser must accept an empty number there. The
// column order has to match kCsvHeader.
bool CsvWriter::write(const Line &line, double epochSeconds, std::string &error)
{
    char seconds[32];
    // Six decimals, the same resolution to which the JSON output rounds its times.
    std::snprintf(seconds, sizeof seconds, "%.6f", line.seconds);
    return file_.write(isoTime(epochSeconds) + "," + seconds + "," + (line.valid() ? line.number : "") + "," +
                           (line.valid() ? "1" : "0") + "," + verdictKey(line.verdict) + "," +
                           protocol::hexBytes(line.bytes, "", protocol::HexDigits::lower) + "\n",
                       error);
}

}  // namespace monitor
