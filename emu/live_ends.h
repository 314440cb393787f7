// The board's live ends that the run serves on its own thread, between the core's slices: the GDB
// server and the control port on one reactor, so one wait is cut short by whichever is spoken to
// first, and a command acts between two instructions as a debugger's does.
#ifndef EMU_LIVE_ENDS_H
#define EMU_LIVE_ENDS_H

#include <memory>

namespace asio {
class io_context;
}

namespace emu {

class LiveEnds {
public:
    LiveEnds();
    // After every end made on it.
    ~LiveEnds();
    LiveEnds(const LiveEnds &) = delete;
    LiveEnds &operator=(const LiveEnds &) = delete;

    // Runs what came for any end, waiting up to `timeoutMs` for the first of it.
    void serve(int timeoutMs);
    // The reactor the ends are made on (emu/tcp_end.h).
    asio::io_context &context() { return *context_; }

private:
    std::unique_ptr<asio::io_context> context_;
};

}  // namespace emu

#endif
