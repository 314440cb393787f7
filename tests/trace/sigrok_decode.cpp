#include "sigrok_decode.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "firmware/board/board_config.h"

namespace tracetest {

const std::string kBoardDecoders =
    "-P spi:clk=PA11:mosi=PA18:miso=PA4:cpol=1:cpha=0:bitorder=lsb-first -P uart:rx=PA27:baudrate=" +
    std::to_string(BOARD_UART0_BAUD_RATE);
const char *const kByteAnnotations = "spi=mosi-data:miso-data,uart=rx-data";

namespace {

// Value of "key": "..." or "key": number in one line of the JSON trace.
bool field(const std::string &line, const std::string &key, std::string &value)
{
    std::string tag = "\"" + key + "\": ";
    size_t at = line.find(tag);
    if (at == std::string::npos) return false;
    at += tag.size();
    if (line[at] == '"') {
        size_t end = line.find('"', at + 1);
        if (end == std::string::npos) return false;
        value = line.substr(at + 1, end - at - 1);
    } else {
        size_t end = line.find_first_of(",}", at);
        value = line.substr(at, end - at);
    }
    return true;
}

}  // namespace

Decode decodeVcd(const std::string &vcdPath, int downsample, int compress, const std::string &decoders,
                 const std::string &annotations)
{
    Decode result;
    std::string command = std::string(SIGROK_CLI) + " -i '" + vcdPath +
                          "' -I vcd:compress=" + std::to_string(compress) +
                          ":downsample=" + std::to_string(downsample) + " " + decoders + " -A " + annotations +
                          " --protocol-decoder-jsontrace 2>&1";
    auto start = std::chrono::steady_clock::now();
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        result.diagnostics = "cannot run " + command;
        return result;
    }
    std::map<std::pair<std::string, std::string>, Annotation> open;
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe)) {
        line = buf;
        if (line.rfind("{\"ph\"", 0) != 0) {
            if (line != "{\"traceEvents\": [\n" && line != "]}\n" && line != "{}\n" && line != "{}]}\n")
                result.diagnostics += line;
            continue;
        }
        std::string ph, ts, pid, tid, name;
        if (!field(line, "ph", ph) || !field(line, "ts", ts) || !field(line, "pid", pid) || !field(line, "tid", tid) ||
            !field(line, "name", name)) {
            result.diagnostics += line;
            continue;
        }
        auto key = std::make_pair(pid, tid);
        if (ph == "B") {
            open[key] = Annotation{pid, tid, name, std::strtod(ts.c_str(), nullptr), 0};
        } else if (ph == "E") {
            auto it = open.find(key);
            if (it == open.end()) continue;
            it->second.endUs = std::strtod(ts.c_str(), nullptr);
            result.annotations.push_back(it->second);
            open.erase(it);
        }
    }
    result.status = pclose(pipe);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::stable_sort(result.annotations.begin(), result.annotations.end(),
                     [](const Annotation &a, const Annotation &b) { return a.beginUs < b.beginUs; });
    return result;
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
        if (a.text.size() == 2 && *end == '\0') list.push_back(static_cast<uint8_t>(v));
    }
    return list;
}

std::string scratchPath(const std::string &name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ranvale_trace_" + std::to_string(getpid()) + "_" + name;
}

}  // namespace tracetest
