// UART0 of the emulated board on the host: a pseudo-terminal that any serial terminal opens like
// a USB serial adapter, or a TCP port on 127.0.0.1. Each byte goes out when its virtual time is
// due; with nobody reading it is dropped, as a wire with nothing attached drops it. The clients
// are served on a thread of their own, so nothing they do (type, flood, half-close, crowd in)
// holds up the board.
#ifndef EMU_SERIAL_SERVER_H
#define EMU_SERIAL_SERVER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "sim/distance_lines.h"

namespace emu {

class SerialServer {
public:
    // TCP clients served at once; one more is closed as soon as it connects.
    static constexpr size_t kMaxClients = 32;

    // A pseudo-terminal set raw to the board's line settings (protocol::uartSettingsText());
    // `linkPath` (if not empty) becomes a symlink to it and must not exist yet. Throws
    // protocol::InputError naming the option.
    static std::unique_ptr<SerialServer> openPty(const std::string &linkPath);
    // Listens on 127.0.0.1:`port` (0: a free port); every connected client gets the bytes.
    // Throws protocol::InputError naming the option.
    static std::unique_ptr<SerialServer> listenTcp(uint16_t port);
    // What was handed on goes out, then the port closes and the link goes.
    ~SerialServer();
    SerialServer(const SerialServer &) = delete;
    SerialServer &operator=(const SerialServer &) = delete;

    // "/dev/pts/N" or "127.0.0.1:PORT".
    const std::string &name() const { return name_; }
    const std::string &linkPath() const { return link_; }
    uint16_t port() const { return port_; }

    // Whether some program has the pseudo-terminal open, or a TCP client is connected.
    bool hasClient() const;

    void push(const sim::TimedByte &byte) { queue_.push_back(byte); }
    // Hands every byte due by `virtualNow` to the clients' thread; never waits for a client.
    void serve(double virtualNow);

    class End;  // the pseudo-terminal or the listener, on the clients' thread

private:
    struct Io;
    explicit SerialServer(std::unique_ptr<Io> io);

    std::unique_ptr<Io> io_;
    std::string name_, link_;
    uint16_t port_ = 0;
    std::deque<sim::TimedByte> queue_;
};

}  // namespace emu

#endif
