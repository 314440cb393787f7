// UART0 of the emulated board on the host: a pseudo-terminal that any serial terminal opens like
// a USB serial adapter, or a TCP port on 127.0.0.1. Each byte goes out when its virtual time is
// due; with nobody reading it is dropped, as a wire with nothing attached drops it.
#ifndef APPS_SERIAL_SERVER_H
#define APPS_SERIAL_SERVER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/distance_lines.h"

namespace apps {

class SerialServer {
public:
    // A pseudo-terminal set raw to the board's line settings (protocol::uartSettingsText()); `linkPath` (if not empty) becomes a symlink to it
    // and must not exist yet. Returns null with a one-line `error`.
    static std::unique_ptr<SerialServer> openPty(const std::string &linkPath, std::string &error);
    // Listens on 127.0.0.1:`port` (0: a free port); every connected client gets the bytes.
    static std::unique_ptr<SerialServer> listenTcp(uint16_t port, std::string &error);
    ~SerialServer();
    SerialServer(const SerialServer &) = delete;
    SerialServer &operator=(const SerialServer &) = delete;

    // "/dev/pts/N" or "127.0.0.1:PORT".
    const std::string &name() const { return name_; }
    const std::string &linkPath() const { return link_; }
    uint16_t port() const { return port_; }

    void push(const sim::TimedByte &byte) { queue_.push_back(byte); }
    // Hands on every byte due by `virtualNow`, takes new connections and lets gone readers go.
    void serve(double virtualNow);

    uint64_t bytesSent() const { return sent_; }
    uint64_t bytesDropped() const { return dropped_; }

private:
    SerialServer() = default;
    void servePty(const std::vector<uint8_t> &bytes);
    void serveTcp(const std::vector<uint8_t> &bytes);

    int master_ = -1;    // the pseudo-terminal's controlling side
    int listener_ = -1;  // TCP
    std::vector<int> clients_;
    bool readerPresent_ = false;
    std::string name_, link_;
    uint16_t port_ = 0;
    std::deque<sim::TimedByte> queue_;
    uint64_t sent_ = 0, dropped_ = 0;
};

}  // namespace apps

#endif
