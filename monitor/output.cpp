#include "monitor/output.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace monitor {

namespace {

std::string formatLocal(double epochSeconds, const char *format)
{
    double whole = std::floor(epochSeconds);
    int millis = static_cast<int>(std::lround((epochSeconds - whole) * 1000));
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    const time_t t = static_cast<time_t>(whole);
    struct tm parts;
    localtime_r(&t, &parts);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &parts);
    std::snprintf(text + n, sizeof text - n, ".%03d", millis);
    return text;
}

std::string describe(const Line &line)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s (%zu bytes)", verdictName(line.verdict), line.bytes.size());
    return text;
}

}  // namespace

std::string clockTime(double epochSeconds) { return formatLocal(epochSeconds, "%H:%M:%S"); }

std::string isoTime(double epochSeconds) { return formatLocal(epochSeconds, "%Y-%m-%dT%H:%M:%S"); }

std::string humanLine(const Line &line, double epochSeconds, double interval)
{
    std::string out = clockTime(epochSeconds) + "  ";
    if (line.valid()) {
        out += line.number + " m";
    } else {
        out += describe(line) + ": " + hexBytes(line.bytes);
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

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonLine(const Line &line, double epochSeconds, double interval)
{
    char number[64];
    std::string out = "{\"type\":\"line\",\"host_time\":" + jsonString(isoTime(epochSeconds));
    std::snprintf(number, sizeof number, ",\"seconds\":%.6f", line.seconds);
    out += number;
    out += std::string(",\"valid\":") + (line.valid() ? "true" : "false");
    out += ",\"verdict\":" + jsonString(verdictKey(line.verdict));
    if (line.valid()) out += ",\"distance\":" + line.number + ",\"text\":" + jsonString(line.number);
    if (interval >= 0) {
        std::snprintf(number, sizeof number, ",\"interval\":%.6f", interval);
        out += number;
    }
    return out + ",\"raw\":" + jsonString(hexBytes(line.bytes, "")) + "}";
}

std::string jsonDiagnosis(const Diagnosis &diagnosis, double epochSeconds)
{
    char number[64];
    std::snprintf(number, sizeof number, ",\"seconds\":%.6f", diagnosis.seconds);
    return "{\"type\":\"diagnosis\",\"host_time\":" + jsonString(isoTime(epochSeconds)) + number +
           ",\"finding\":" + jsonString(findingKey(diagnosis.finding)) +
           ",\"text\":" + jsonString(findingText(diagnosis.finding)) + ",\"detail\":" + jsonString(diagnosis.detail) +
           "}";
}

std::string jsonEvent(const char *event, const std::string &text, double seconds, double epochSeconds)
{
    char number[64];
    std::snprintf(number, sizeof number, ",\"seconds\":%.6f", seconds);
    return "{\"type\":\"event\",\"event\":" + jsonString(event) +
           ",\"host_time\":" + jsonString(isoTime(epochSeconds)) + number + ",\"text\":" + jsonString(text) + "}";
}

std::string jsonSummary(const Statistics &stats, size_t diagnoses, bool timed)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"type\":\"summary\",\"lines\":%zu,\"readings\":%zu,\"malformed\":%zu,\"joined\":%zu,"
                  "\"diagnoses\":%zu",
                  stats.lines(), stats.readings(), stats.malformed(), stats.joined(), diagnoses);
    std::string out = text;
    if (timed && stats.intervals() > 0) {
        std::snprintf(text, sizeof text, ",\"interval_mean\":%.6f,\"interval_spread\":%.6f", stats.intervalMean(),
                      stats.intervalSpread());
        out += text;
    }
    return out + "}";
}

bool CsvWriter::open(const std::string &path, std::string &error)
{
    return file_.open(path, std::string(kCsvHeader) + "\n", error);
}

bool CsvWriter::write(const Line &line, double epochSeconds, std::string &error)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", line.seconds);
    return file_.write(isoTime(epochSeconds) + "," + seconds + "," + (line.valid() ? line.number : "") + "," +
                           (line.valid() ? "1" : "0") + "," + verdictKey(line.verdict) + "," +
                           hexBytes(line.bytes, "") + "\n",
                       error);
}

}  // namespace monitor
