// The remote protocol's wire on one connection: packets cut out of the bytes a debugger sends,
// their checksums checked and acknowledged, a Ctrl-C told apart, replies framed with their
// checksums and sent again when the debugger asks with '-', and binary data escaped both ways.
// It knows nothing of what a packet means.
#ifndef EMU_GDB_WIRE_H
#define EMU_GDB_WIRE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class GdbWire {
public:
    // The largest packet either side sends, as qSupported declares it.
    static constexpr size_t kMaxPacket = 4096;

    struct Event {
        enum class Kind { packet, interrupt } kind;
        std::string body;  // a packet's, between '$' and '#'
    };

    // `out` takes the bytes for the debugger.
    explicit GdbWire(std::function<void(const std::string &bytes)> out) : out_(std::move(out)) {}

    void append(const char *bytes, size_t n) { in_.append(bytes, n); }
    void append(const std::string &bytes) { in_ += bytes; }
    // The next packet or Ctrl-C in what has arrived, acknowledging it while acknowledgements are on;
    // nothing while what is left is no whole packet yet.
    std::optional<Event> next();
    // One reply, framed with its checksum; kept to be sent again while acknowledgements are on.
    void send(const std::string &payload);
    // A new debugger: nothing received, acknowledgements on, nothing to send again.
    void restart();
    // What has arrived and not been taken is dropped.
    void clear() { in_.clear(); }

    bool acknowledging() const { return acknowledging_; }
    void stopAcknowledging() { acknowledging_ = false; }

    // The binary data of a packet: '}' escapes the byte after it, XORed with 0x20. False when the
    // data ends in an escape.
    static bool unescape(const std::string &text, std::vector<uint8_t> &bytes);
    // The bytes a packet cannot carry as they are ('#', '$', '}' and '*') escaped.
    static std::string escape(const std::string &data);

private:
    std::function<void(const std::string &bytes)> out_;
    std::string in_;
    std::string lastSent_;  // the reply the debugger has not acknowledged
    bool acknowledging_ = true;
};

}  // namespace emu

#endif
