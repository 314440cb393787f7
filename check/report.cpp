/*
 * Writes a finished Report to a stream, as aligned text or as one JSON document. Both writers go
 * through channels, passes and checks in that order and change nothing in the report. A pass
 * refers to its line by index into the same Report, so the two must stay together. Values that
 * were not measured show as a dash in the text, while in the JSON their keys are mostly left out.
 */
#include "check/report.h"
#include "protocol/counted.h"
#include "protocol/hex.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace check {

namespace {

// `f` must take exactly one double. Output is cut at 63 characters.
std::string fmt(const char *f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string where(const Capture &c, uint64_t sample)
{
    char buf[96];
    // The cast makes the argument match %llu on platforms where uint64_t is a different type.
    std::snprintf(buf, sizeof buf, "%.6f s (sample %llu)", c.seconds(sample), static_cast<unsigned long long>(sample));
    return buf;
}

// The figure as the text report rounds it, so the JSON carries no more digits than were measured.
double rounded(double value, int decimals)
{
    // For example 1.23456 with 2 decimals: 123.456 rounds to 123 and comes back as 1.23.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string lineDigits(const Report &r, const PassRecord &p)
{
    if (!p.line) return "";
    // The line must hold at least 30 bytes, since substr throws out_of_range when it starts past
    // the end. Exactly 30 bytes give an empty string.
    return r.lines[*p.line].bytes.substr(30);
}

}  // namespace

void writeText(std::ostream &out, const Report &r, size_t deviationsPerCheck)
{
    const Capture &c = *r.capture;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %s, %.6g MHz, %s, %.6f s", c.path.c_str(), c.format.c_str(), c.samplerate / 1e6,
                  protocol::counted(c.samples, "sample", "samples").c_str(), c.seconds(c.samples));
    out << buf;
    if (c.downsample > 1) out << " (VCD downsampled by " << c.downsample << ")";
    out << "\n";
    for (int role = 0; role < kRoles; ++role) {
        const ChannelPick &p = r.channels[role];
        std::snprintf(buf, sizeof buf, "  %-15s %-10s %s\n", roleName(role), p.index >= 0 ? p.name.c_str() : "-",
                      p.how.c_str());
        out << buf;
    }
    out << "\npass  begins at             wait (cycles)  reply           ToF us width amp  firmware  line     period "
           "s\n";
    for (const PassRecord &p : r.passes) {
        // Tells a reply that could not be seen, as no controller-in channel was picked, from one
        // that was only partly captured. A pass without a request shows a dash instead.
        const char *missing = r.channels[kControllerIn].index < 0 ? "no line" : "incomplete";
        std::string reply = p.replyComplete ? protocol::hexBytes(p.reply) : (p.request ? missing : "-");
        std::string tof = "-", width = "-", amp = "-";
        if (p.replyComplete && p.reply.size() >= 4) {
            // The time of flight is sent high byte first: 01 F4 becomes 256 + 244 = 500. The size
            // test above guards the four indexed reads.
            tof = std::to_string(p.reply[0] << 8 | p.reply[1]);
            width = std::to_string(p.reply[2]);
            amp = std::to_string(p.reply[3]);
        }
        // The field widths match the heading printed above the loop, so the two have to be changed
        // together.
        std::snprintf(buf, sizeof buf, "%4d  %-20s  %-13s  %-14s  %6s %5s %4s  %-8s  %-7s  %s\n", p.number,
                      fmt("%.6f s", c.seconds(p.startSample)).c_str(),
                      p.waitCycles > 0 ? fmt("%.0f", p.waitCycles).c_str() : "-", reply.c_str(), tof.c_str(),
                      width.c_str(), amp.c_str(), p.distanceText.empty() ? "-" : p.distanceText.c_str(),
                      p.line ? lineDigits(r, p).c_str() : "-",
                      p.periodSeconds > 0 ? fmt("%.6f", p.periodSeconds).c_str() : "-");
        out << buf;
    }
    out << "\n";
    size_t failed = 0;
    for (const CheckResult &k : r.checks) {
        // Only `fail` counts here. An absent check is listed with its verdict but doesn't add to
        // the failures.
        if (k.verdict == Verdict::fail) ++failed;
        std::snprintf(buf, sizeof buf, "%-14s %-14s ", verdictText(k.verdict), k.id.c_str());
        // The summary goes straight to the stream, so its length isn't limited by `buf`.
        out << buf << k.summary << "\n";
        size_t shown = 0;
        for (const Deviation &d : k.deviations) {
            // With a limit of 5 and 8 deviations, the sixth turn prints "and 3 more" and stops;
            // exactly 5 deviations print no such line.
            if (shown++ == deviationsPerCheck) {
                out << "      ... and " << (k.deviations.size() - deviationsPerCheck) << " more\n";
                break;
            }
            out << "      at " << where(c, d.sample) << ": " << d.text << "\n";
        }
    }
    if (failed == 0) out << "\nverdict: every check holds\n";
    else out << "\nverdict: " << protocol::counted(failed, "check", "checks") << " failed\n";
}

void writeJson(std::ostream &out, const Report &r)
{
    using Json = nlohmann::ordered_json;
    const Capture &c = *r.capture;
    // ordered_json keeps keys in the order of insertion, so the output follows the order of the
    // code below.
    Json channels = Json::object();
    for (int role = 0; role < kRoles; ++role) {
        const ChannelPick &p = r.channels[role];
        // The name is null for a role without a channel, but the key stays, so a reader finds the
        // same roles in each report.
        channels[roleName(role)] = {
            {"name", p.index >= 0 ? Json(p.name) : Json(nullptr)}, {"named", p.named}, {"how", p.how}};
    }
    Json passes = Json::array();
    for (const PassRecord &p : r.passes) {
        Json pass = {
            {"number", p.number}, {"sample", p.startSample}, {"seconds", rounded(c.seconds(p.startSample), 9)}};
        // A wait or period of zero means that none was measured, and the key is omitted rather
        // than written as 0.
        if (p.waitCycles > 0) pass["wait_cycles"] = rounded(p.waitCycles, 1);
        if (p.periodSeconds > 0) pass["period_seconds"] = rounded(p.periodSeconds, 9);
        if (p.replyComplete) {
            pass["reply"] = protocol::hexBytes(p.reply);
            if (p.reply.size() >= 4) {
                pass["time_of_flight_us"] = p.reply[0] << 8 | p.reply[1];
                pass["width"] = p.reply[2];
                pass["amplitude"] = p.reply[3];
            }
            pass["distance_text"] = p.distanceText;
        }
        if (p.line) pass["line_digits"] = lineDigits(r, p);
        passes.push_back(std::move(pass));
    }
    Json checks = Json::array();
    for (const CheckResult &k : r.checks) {
        Json deviations = Json::array();
        for (const Deviation &d : k.deviations)
            deviations.push_back({{"sample", d.sample}, {"seconds", rounded(d.seconds, 9)}, {"text", d.text}});
        // Fixed lower-case words for programs to match on, independent of the wording verdictText
        // gives the text report.
        const char *v = k.verdict == Verdict::pass ? "pass" : k.verdict == Verdict::fail ? "fail" : "absent";
        checks.push_back({{"id", k.id}, {"verdict", v}, {"summary", k.summary}, {"deviations", std::move(deviations)}});
    }
    // The SPI mode is the usual number from polarity and phase: cpol 1 with cpha 0 gives mode 2.
    // The arrays are moved in and are empty afterwards.
    const Json report = {
        {"capture", c.path},
        {"format", c.format},
        {"samplerate", c.samplerate},
        {"samples", c.samples},
        {"channels", std::move(channels)},
        {"spi", {{"mode", r.cpol * 2 + r.cpha}, {"lsb_first", r.lsbFirst}, {"bit_rate", rounded(r.spiBitRate, 1)}}},
        {"uart", {{"baud", rounded(r.uartBaud, 2)}}},
        {"startup_in_capture", r.startupInCapture},
        {"passes", std::move(passes)},
        {"checks", std::move(checks)},
        {"verdict", r.holds() ? "pass" : "fail"},
    };
    // A file name need not be UTF-8: its stray bytes become U+FFFD instead of an exception.
    out << report.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

}  // namespace check
