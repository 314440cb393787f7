/*
 * Runs sigrok-cli on a trace through a shell pipe and turns its JSON event stream into timed
 * annotations. decodeVcd and decodeSession differ in the input options they build; both hand over
 * to decodeInput, which pairs begin and end events and gathers other output as diagnostics. rowOf
 * then filters the annotations by decoder and row, and bytesOf reads that row's texts as hex
 * bytes.
 */
#include "sigrok_decode.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "protocol/timing.h"

namespace tracetest {

// Pins, clock mode, bit order and baud rate come from the protocol constants, so the decoders
// follow a change made there.
const std::string kBoardDecoders =
    "-P spi:clk=" + protocol::signalName(protocol::kSpiClockFunction, protocol::kSpiClockPin) +
    ":mosi=" + protocol::signalName(protocol::kControllerOutFunction, protocol::kControllerOutPin) +
    ":miso=" + protocol::signalName(protocol::kControllerInFunction, protocol::kControllerInPin) +
    ":cpol=" + std::to_string(protocol::kSpiClockPolarity) + ":cpha=" + std::to_string(protocol::kSpiClockPhase) +
    ":bitorder=" + (protocol::kSpiLsbFirst ? "lsb" : "msb") + "-first -P uart:rx=" +
    protocol::signalName(protocol::kUartTxFunction, protocol::kUartTxPin) +
    ":baudrate=" + std::to_string(protocol::kUartBaud);
const char *const kByteAnnotations = "spi=mosi-data:miso-data,uart=rx-data";

namespace {

Decode decodeInput(const std::string &input, const std::string &decoders, const std::string &annotations)
{
    Decode result;
    // Standard error joins the pipe, so sigrok-cli's complaints, or the shell's when it cannot
    // start it, end up in the diagnostics.
    std::string command =
        std::string(SIGROK_CLI) + " " + input + " " + decoders + " -A " + annotations + " --protocol-decoder-jsontrace 2>&1";
    auto start = std::chrono::steady_clock::now();
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        result.diagnostics = "cannot run " + command;
        return result;
    }
    std::map<std::pair<std::string, std::string>, Annotation> open;
    std::string line;
    char buf[4096];
    // One event a line, each followed by a comma; sigrok-cli's own messages come in between.
    while (fgets(buf, sizeof buf, pipe)) {
        line = buf;
        if (line.rfind("{\"ph\"", 0) != 0) {
            // The lines that merely open and close the JSON array are dropped; other text is kept
            // as a message.
            if (line != "{\"traceEvents\": [\n" && line != "]}\n" && line != "{}\n" && line != "{}]}\n")
                result.diagnostics += line;
            continue;
        }
        std::string body = line.substr(0, line.find_last_not_of(", \n") + 1);
        // With exceptions off, malformed text gives a discarded value, which is no object and so
        // fails the check below.
        const nlohmann::json event = nlohmann::json::parse(body, nullptr, false);
        auto text = [&](const char *key) { return event.is_object() && event.contains(key) && event[key].is_string(); };
        const bool whole =
            text("ph") && text("pid") && text("tid") && text("name") && event.contains("ts") && event["ts"].is_number();
        if (!whole) {
            result.diagnostics += line;
            continue;
        }
        const std::string ph = event["ph"];
        const double ts = event["ts"];
        auto key = std::make_pair(event["pid"].get<std::string>(), event["tid"].get<std::string>());
        if (ph == "B") {
            open[key] = Annotation{key.first, key.second, event["name"], ts, 0};
        } else if (ph == "E") {
            // An end event carries the time that completes the annotation opened under the same
            // pid and tid; an end with no beginning is ignored.
            auto it = open.find(key);
            if (it == open.end()) continue;
            it->second.endUs = ts;
            result.annotations.push_back(it->second);
            open.erase(it);
        }
    }
    // This is the wait status, not the exit code: on Linux an exit with 1 reads as 256.
    result.status = pclose(pipe);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Annotations were stored as they ended: one spanning 0 to 10 us comes after one spanning 2 to
    // 5 until sorted by its beginning.
    std::stable_sort(result.annotations.begin(), result.annotations.end(),
                     [](const Annotation &a, const Annotation &b) { return a.beginUs < b.beginUs; });
    return result;
}

}  // namespace

Decode decodeVcd(const std::string &vcdPath, int downsample, int compress, const std::string &decoders,
                 const std::string &annotations)
{
    return decodeInput("-i '" + vcdPath + "' -I vcd:compress=" + std::to_string(compress) +
                           ":downsample=" + std::to_string(downsample),
                       decoders, annotations);
}

Decode decodeSession(const std::string &srPath, const std::string &decoders, const std::string &annotations)
{
    return decodeInput("-i '" + srPath + "'", decoders, annotations);
}

std::vector<Annotation> rowOf(const Decode &decode, const std::string &decoder, const std::string &row)
{
    std::vector<Annotation> list;
    for (const Annotation &a : decode.annotations)
        if (a.decoder == decoder && a.row == row) list.push_back(a);
    return list;
}

std::vector<uint8_t> bytesOf(const Decode &decode, const std::string &decoder, const std::string &row)
{
    std::vector<uint8_t> list;
    for (const Annotation &a : rowOf(decode, decoder, row)) {
        char *end = nullptr;
        unsigned long v = std::strtoul(a.text.c_str(), &end, 16);
        // "3F" gives 0x3F; "G1" stops at the G and is skipped, as is text of another length.
        if (a.text.size() == 2 && *end == '\0') list.push_back(static_cast<uint8_t>(v));
    }
    return list;
}

std::string scratchPath(const std::string &name)
{
    // An unset or empty TMPDIR means /tmp. The process id keeps concurrent runs apart, but one
    // name gives the same path throughout a process, and nothing is created here.
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ranvale_trace_" + std::to_string(getpid()) + "_" + name;
}

}  // namespace tracetest
