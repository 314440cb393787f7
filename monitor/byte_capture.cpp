#include "monitor/byte_capture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "monitor/decoder.h"
#include "protocol/hex.h"
#include "protocol/input_error.h"

namespace monitor {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseNumber(const std::string &text, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && errno == 0;
}

}  // namespace

ByteCapture readByteCapture(const std::string &path)
{
    std::string data;
    FILE *in = std::fopen(path.c_str(), "rb");
    bool failed = in == nullptr;
    if (in) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) data.append(buffer, n);
        failed = std::ferror(in) != 0;
        const int readError = errno;
        std::fclose(in);
        errno = readError;
    }
    if (failed) throw protocol::InputError("--replay " + path + ": " + std::strerror(errno));
    ByteCapture capture;
    if (data.compare(0, sizeof kCaptureMagic - 1, kCaptureMagic) != 0) {
        capture.chunks.push_back(CaptureChunk{0, data});
        return capture;
    }
    capture.timed = true;
    std::istringstream rows(data);
    std::string row;
    size_t number = 0;
    double last = 0;
    while (std::getline(rows, row)) {
        ++number;
        const std::string where = "--replay " + path + ":" + std::to_string(number) + ": ";
        if (row.empty()) continue;
        if (row[0] == '#') {
            if (row.compare(0, 8, "# start ") == 0 && !parseNumber(row.substr(8), capture.startEpoch))
                throw protocol::InputError(where + "start time is not a number");
            continue;
        }
        const size_t space = row.find(' ');
        CaptureChunk chunk;
        if (space == std::string::npos || !parseNumber(row.substr(0, space), chunk.seconds))
            throw protocol::InputError(where + "expected seconds, a space and the bytes in hex");
        if (chunk.seconds < last) throw protocol::InputError(where + "time goes back");
        const std::string hex = row.substr(space + 1);
        if (hex.size() % 2 != 0) throw protocol::InputError(where + "odd number of hex digits");
        for (size_t i = 0; i < hex.size(); i += 2) {
            const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
            if (hi < 0 || lo < 0) throw protocol::InputError(where + "not a hex digit");
            chunk.bytes.push_back(static_cast<char>(hi * 16 + lo));
        }
        last = chunk.seconds;
        capture.chunks.push_back(chunk);
    }
    return capture;
}

bool ByteCaptureWriter::open(const std::string &path, double startEpoch, std::string &error)
{
    char head[64];
    std::snprintf(head, sizeof head, "\n# start %.6f\n", startEpoch);
    return file_.open(path, kCaptureMagic + std::string(head), error);
}

bool ByteCaptureWriter::write(double seconds, const std::string &bytes, std::string &error)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.6f ", seconds);
    return file_.write(time + protocol::hexBytes(bytes, "", protocol::HexDigits::lower) + "\n", error);
}

}  // namespace monitor
