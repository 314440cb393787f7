#include "check/report.h"

#include <cstdio>
#include <string>

namespace check {

namespace {

std::string fmt(const char *f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string where(const Capture &c, uint64_t sample)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.6f s (sample %llu)", c.seconds(sample), static_cast<unsigned long long>(sample));
    return buf;
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += (s.empty() ? "" : " ") + std::string(buf);
    }
    return s;
}

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::string lineDigits(const Report &r, const PassRecord &p)
{
    if (!p.line) return "";
    return r.lines[*p.line].bytes.substr(30);
}

}  // namespace

void writeText(std::ostream &out, const Report &r, size_t deviationsPerCheck)
{
    const Capture &c = *r.capture;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %s, %.6g MHz, %llu samples, %.6f s", c.path.c_str(), c.format.c_str(),
                  c.samplerate / 1e6, static_cast<unsigned long long>(c.samples), c.seconds(c.samples));
    out << buf;
    if (c.downsample > 1) out << " (VCD downsampled by " << c.downsample << ")";
    out << "\n";
    for (int role = 0; role < kRoles; ++role) {
        const ChannelPick &p = r.channels[role];
        std::snprintf(buf, sizeof buf, "  %-15s %-8s %s\n", roleName(role), p.index >= 0 ? p.name.c_str() : "-",
                      p.how.c_str());
        out << buf;
    }
    out << "\npass  begins at             wait (cycles)  reply           ToF us width amp  firmware  line     period "
           "s\n";
    for (const PassRecord &p : r.passes) {
        std::string reply = p.replyComplete ? hex(p.reply) : (p.request ? "incomplete" : "-");
        std::string tof = "-", width = "-", amp = "-";
        if (p.replyComplete && p.reply.size() >= 4) {
            tof = std::to_string(p.reply[0] << 8 | p.reply[1]);
            width = std::to_string(p.reply[2]);
            amp = std::to_string(p.reply[3]);
        }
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
        if (k.verdict == Verdict::fail) ++failed;
        std::snprintf(buf, sizeof buf, "%-14s %-14s ", verdictText(k.verdict), k.id.c_str());
        out << buf << k.summary << "\n";
        size_t shown = 0;
        for (const Deviation &d : k.deviations) {
            if (shown++ == deviationsPerCheck) {
                out << "      ... and " << (k.deviations.size() - deviationsPerCheck) << " more\n";
                break;
            }
            out << "      at " << where(c, d.sample) << ": " << d.text << "\n";
        }
    }
    if (failed == 0) out << "\nverdict: every check holds\n";
    else out << "\nverdict: " << failed << " check" << (failed == 1 ? "" : "s") << " failed\n";
}

void writeJson(std::ostream &out, const Report &r)
{
    const Capture &c = *r.capture;
    out << "{\n  \"capture\": " << jsonString(c.path) << ",\n  \"format\": " << jsonString(c.format)
        << ",\n  \"samplerate\": " << c.samplerate << ",\n  \"samples\": " << c.samples << ",\n  \"channels\": {";
    for (int role = 0; role < kRoles; ++role) {
        const ChannelPick &p = r.channels[role];
        out << (role ? ", " : "") << jsonString(roleName(role))
            << ": {\"name\": " << (p.index >= 0 ? jsonString(p.name) : "null")
            << ", \"named\": " << (p.named ? "true" : "false") << ", \"how\": " << jsonString(p.how) << "}";
    }
    out << "},\n  \"spi\": {\"mode\": " << (r.cpol * 2 + r.cpha)
        << ", \"lsb_first\": " << (r.lsbFirst ? "true" : "false") << ", \"bit_rate\": " << fmt("%.1f", r.spiBitRate)
        << "},\n  \"uart\": {\"baud\": " << fmt("%.2f", r.uartBaud)
        << "},\n  \"startup_in_capture\": " << (r.startupInCapture ? "true" : "false") << ",\n  \"passes\": [";
    for (size_t i = 0; i < r.passes.size(); ++i) {
        const PassRecord &p = r.passes[i];
        out << (i ? "," : "") << "\n    {\"number\": " << p.number << ", \"sample\": " << p.startSample
            << ", \"seconds\": " << fmt("%.9f", c.seconds(p.startSample));
        if (p.waitCycles > 0) out << ", \"wait_cycles\": " << fmt("%.1f", p.waitCycles);
        if (p.periodSeconds > 0) out << ", \"period_seconds\": " << fmt("%.9f", p.periodSeconds);
        if (p.replyComplete) {
            out << ", \"reply\": " << jsonString(hex(p.reply));
            if (p.reply.size() >= 4)
                out << ", \"time_of_flight_us\": " << (p.reply[0] << 8 | p.reply[1])
                    << ", \"width\": " << int(p.reply[2]) << ", \"amplitude\": " << int(p.reply[3]);
            out << ", \"distance_text\": " << jsonString(p.distanceText);
        }
        if (p.line) out << ", \"line_digits\": " << jsonString(lineDigits(r, p));
        out << "}";
    }
    out << "\n  ],\n  \"checks\": [";
    for (size_t i = 0; i < r.checks.size(); ++i) {
        const CheckResult &k = r.checks[i];
        const char *v = k.verdict == Verdict::pass ? "pass" : k.verdict == Verdict::fail ? "fail" : "absent";
        out << (i ? "," : "") << "\n    {\"id\": " << jsonString(k.id) << ", \"verdict\": \"" << v
            << "\", \"summary\": " << jsonString(k.summary) << ", \"deviations\": [";
        for (size_t j = 0; j < k.deviations.size(); ++j) {
            const Deviation &d = k.deviations[j];
            out << (j ? ", " : "") << "{\"sample\": " << d.sample << ", \"seconds\": " << fmt("%.9f", d.seconds)
                << ", \"text\": " << jsonString(d.text) << "}";
        }
        out << "]}";
    }
    out << "\n  ],\n  \"verdict\": \"" << (r.holds() ? "pass" : "fail") << "\"\n}\n";
}

}  // namespace check
