// The checks of a capture against the firmware's protocol: which lines carry what, the link
// settings, the frames as the chip would parse them, their order and timing, the chip's answers
// and the distance lines against those answers.
#ifndef CHECK_CHECKS_H
#define CHECK_CHECKS_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/capture.h"
#include "check/decode.h"
#include "protocol/input_error.h"
#include "protocol/link.h"

namespace check {

// Channels that cannot be found or do not exist; the message says which option to give.
struct ChannelError : protocol::InputError {
    using protocol::InputError::InputError;
};

enum class Verdict { pass, fail, absent };
const char *verdictText(Verdict v);  // "PASS", "FAIL", "not in capture"

struct Deviation {
    uint64_t sample = 0;
    double seconds = 0;
    std::string text;
};

struct CheckResult {
    std::string id;  // "link.spi", "frames", ...
    Verdict verdict = Verdict::pass;
    std::string summary;
    std::vector<Deviation> deviations;  // in capture order, all of them
};

enum Role { kClock, kControllerOut, kControllerIn, kUartTx, kRoles };
const char *roleName(int role);    // "clock", "controller-out", ...
const char *roleOption(int role);  // "--clk", ...

struct ChannelPick {
    int index = -1;  // -1: not found
    std::string name;
    bool named = false;  // given on the command line
    std::string how;     // why this line: what its activity looks like
};

struct Measure {
    size_t count = 0;
    double mean = 0, min = 0, max = 0;
    void add(double v);
};

// One frame of controller-out as the chip parses it, with where it lies in the capture.
struct FrameRecord {
    protocol::Frame frame;
    size_t firstWord = 0, lastWord = 0;
    uint64_t startSample = 0;
    bool cutByEnd = false;
    bool cutByStart = false;      // its first bytes lie before the capture
    std::vector<size_t> fillers;  // words clocked after a request to read its answer
};

struct LineRecord {
    std::string bytes;  // 37 bytes from CR LF
    uint64_t startSample = 0, endSample = 0;
};

// One measurement pass as found in the capture; parts before the capture's start are missing.
struct PassRecord {
    int number = 0;                 // 1 for the first pass in the capture
    std::optional<size_t> command;  // burst-and-listen frame (index into frames)
    std::optional<size_t> request;  // result request frame
    std::optional<size_t> line;     // index into lines
    std::vector<uint8_t> reply;     // controller-in during the request's filler bytes
    bool replyComplete = false;
    double waitCycles = 0;     // 0: not measured
    double periodSeconds = 0;  // to the next pass's burst-and-listen; 0: not measured
    std::string distanceText;  // the number field the firmware shows for the reply ("" when no reply)
    uint64_t startSample = 0;  // where the pass begins in the capture
};

struct CheckOptions {
    std::string names[kRoles];  // empty: find by activity
};

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the compiler's copy of its arrays
struct Report {
    const Capture *capture = nullptr;
    ChannelPick channels[kRoles];
    int cpol = 1, cpha = 0;
    bool lsbFirst = true;
    double spiBitRate = 0, uartBaud = 0;
    std::vector<SpiWord> words;
    std::vector<UartChar> chars;
    std::vector<FrameRecord> frames;
    std::vector<LineRecord> lines;
    std::vector<PassRecord> passes;
    bool startupInCapture = false;
    std::vector<CheckResult> checks;

    bool holds() const;  // no check failed
    const CheckResult *find(const std::string &id) const;
};

// Throws ChannelError for a channel name that is not in the capture, or lines it cannot find.
Report checkCapture(const Capture &capture, const CheckOptions &options);

}  // namespace check

#endif
