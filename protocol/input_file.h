// A file a person names, opened and read as the programs' inputs are: a FIFO (or a pipe such as
// `<(...)` or /dev/stdin) waits for its writer, and Ctrl-C, SIGTERM or SIGHUP end that wait. A
// plain open() of a FIFO with no writer sleeps in the kernel, where no handler that only raises
// a flag can end it; these open without blocking and wait in poll() instead.
#ifndef PROTOCOL_INPUT_FILE_H
#define PROTOCOL_INPUT_FILE_H

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace protocol {

// The wait for a writer ended by a signal: "PATH: interrupted by SIGTERM while waiting for its
// writer". The programs print it after their name and exit with 128 + the signal.
class Interrupted : public std::runtime_error {
public:
    Interrupted(const std::string &path, int signal);
    int signal() const { return signal_; }

private:
    int signal_;
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signalName(int signal);

// `caught`: where the program's own handler leaves the signal it took (0 while none), for a signal
// that came before the wait; one that comes during it is taken by the wait itself.

// A descriptor of `path` open for reading in blocking mode, its writer there when it is a FIFO;
// -1 with errno set when it cannot be opened. Throws Interrupted.
int openInput(const std::string &path, const std::atomic<int> *caught = nullptr);

struct InputText {
    int error = 0;          // errno of the failed open or read, 0 when read
    bool tooLarge = false;  // more than the bound: `text` holds the bound and one byte
    std::string text;
};

// The whole of `path`, at most `maxBytes`, each read waiting as openInput() does. Throws Interrupted.
InputText readInput(const std::string &path, size_t maxBytes, const std::atomic<int> *caught = nullptr);

}  // namespace protocol

#endif
