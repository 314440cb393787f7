// The control port of a live run: the board's commands over TCP on 127.0.0.1, one command a line
// and one answer line each, for a bench script or a person with socat or nc. One of the board's
// live ends (emu/live_ends.h): its clients are served on the run's own thread, between the core's
// slices, so a command acts between two instructions as a debugger's does.
#ifndef EMU_CONTROL_PORT_H
#define EMU_CONTROL_PORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "emu/live_ends.h"

namespace emu {

class ControlPort {
public:
    static constexpr size_t kMaxLine = 256;         // characters of one command, its line feed left out
    static constexpr size_t kMaxClients = 8;        // at once; a further one is told so and closed
    static constexpr size_t kMaxPending = 1 << 16;  // answers a client leaves unread before it is dropped

    // Runs one command line, returns its answer (one line ending in a line feed).
    using Execute = std::function<std::string(const std::string &line)>;
    // Listens on 127.0.0.1:`port` (0: a free one), its clients served by `ends`.serve(). Throws
    // protocol::InputError naming --control and the port when it cannot.
    static std::unique_ptr<ControlPort> listen(LiveEnds &ends, uint16_t port, Execute execute);
    ~ControlPort();
    ControlPort(const ControlPort &) = delete;
    ControlPort &operator=(const ControlPort &) = delete;

    uint16_t port() const;
    size_t clients() const;

private:
    struct Network;
    struct Client;

    explicit ControlPort(Execute execute);
    void receive(Client &client, const char *bytes, size_t size);
    void ended(Client &client, bool vanished);
    void take(Client &client, const std::string &line);
    void send(Client &client, const std::string &text);
    void drop(Client &client);

    Execute execute_;
    std::unique_ptr<Network> net_;
};

}  // namespace emu

#endif
