/*
 * Turns each frame the chip model parsed into one line of text, built from left to right: time,
 * sequence number and command, then payload, checksum verdict and reply. The line is returned as
 * soon as nothing more can be said, so a bad code or a cut-off frame shows no checksum. The
 * replies to two of the commands are also decoded into values.
 */
#include "trace/frame_log.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "protocol/counted.h"
#include "protocol/expected.h"
#include "protocol/hex.h"
#include "protocol/link.h"

namespace trace {

namespace {

using protocol::hexByte;

// Both bounds are cut to the list, so an empty list or a `from` past its end gives an empty
// string.
std::string bytes(const std::vector<uint8_t> &list, size_t from = 0, size_t to = SIZE_MAX)
{
    const size_t end = to < list.size() ? to : list.size();
    return from < end ? protocol::hexBytes(list.data() + from, end - from) : std::string();
}

// Object records, then the closing byte when the reply is complete (4n + 1 bytes).
std::string decodeResult(const std::vector<uint8_t> &reply)
{
    size_t records = reply.size() / 4;
    // Four bytes make a record, so 9 bytes are two records and a closing byte. A remainder of 2 or
    // 3 is told as cut short; a remainder of 0 adds nothing after the records.
    bool closed = reply.size() % 4 == 1;
    std::string s;
    char buf[160];
    for (size_t k = 0; k < records; ++k) {
        const uint8_t *r = &reply[4 * k];
        // High byte first: 1B 55 is 27 * 256 + 85 = 6997 us.
        unsigned tof = r[0] * 256u + r[1];
        std::snprintf(buf, sizeof buf, "%sobj%zu ToF %u us width %u (%u us) amplitude %u = %.6f m", k ? "; " : "",
                      k + 1, tof, r[2], r[2] * 16u, r[3], protocol::metresFromTimeOfFlight(tof));
        s += buf;
    }
    if (closed) {
        // The closing byte is checked against the records before it, itself left out.
        uint8_t expected = protocol::closingByte(reply.data(), reply.size() - 1);
        uint8_t closing = reply.back();
        s += std::string(records ? "; " : "") + "closing " + hexByte(closing) +
             (closing == expected ? " ok" : " bad (expected " + hexByte(expected) + ")");
    } else if (reply.size() % 4) {
        s += std::string(records ? "; " : "") + "cut short after " + protocol::counted(reply.size(), "byte", "bytes");
    }
    return s;
}

}  // namespace

std::string describeFrame(const sim::ChipFrame &f)
{
    char head[64];
    const char *name = protocol::codeName(f.code);
    std::snprintf(head, sizeof head, "%11.6f s  #%-5llu %-9s", f.firstByteSeconds,
                  static_cast<unsigned long long>(f.sequence), name);
    std::string s = head;

    if (f.verdict == protocol::FrameVerdict::badCode) {
        return s + "code " + hexByte(f.code) + " bad: no such command, framing restarts at the next sync byte";
    }
    if (!f.payload.empty()) s += "payload " + bytes(f.payload) + "  ";
    if (f.verdict == protocol::FrameVerdict::incomplete) {
        return s + "incomplete: stopped after " + std::to_string(2 + f.payload.size()) + " of " +
               std::to_string(protocol::frameLength(f.code)) + " bytes";
    }
    s += "checksum " + hexByte(f.checksum);
    if (f.verdict == protocol::FrameVerdict::ok) {
        s += " ok";
    } else {
        s += " bad (expected " + hexByte(f.expectedChecksum) + ")";
    }
    if (f.earlyRequest) s += "  early: the measurement had not ended";
    // What follows is for requests with a good checksum, so an empty reply there means that none
    // was clocked.
    if (f.verdict != protocol::FrameVerdict::ok || !protocol::isRequest(f.code)) return s;

    if (f.reply.empty()) return s + "  no reply clocked";
    s += "  reply " + bytes(f.reply);
    if (f.code == protocol::UMR) {
        std::string meaning = decodeResult(f.reply);
        if (!meaning.empty()) s += ": " + meaning;
    } else if (f.code == protocol::SRR && f.reply.size() >= 2) {
        s += ": register " + hexByte(f.payload[0]) + " = " + hexByte(f.reply[1]);
    }
    return s;
}

void writeFrameLog(std::ostream &out, const sim::FrameLog &frames)
{
    // Sequence numbers count from 0: a log whose first frame is #5 has lost #0 to #4.
    if (!frames.empty() && frames.front().sequence > 0) {
        out << "(frames #0 to #" << frames.front().sequence - 1 << " have left the chip model's log)\n";
    }
    for (const sim::ChipFrame &f : frames) out << describeFrame(f) << '\n';
}

}  // namespace trace
