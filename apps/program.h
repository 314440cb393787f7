// The start-up every program of the bench shares: its command line on CLI11 under the house's
// rules, the one failure policy, and standard output treated as the result it carries.
#ifndef APPS_PROGRAM_H
#define APPS_PROGRAM_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/named_files.h"
#include "protocol/input_error.h"
#include "protocol/numbers.h"

namespace apps {

// A command line that cannot run, said in one line without the program's name:
// "--lines: 'x' is not a line count from 0 (until stopped) to 1000000000".
class UsageError : public protocol::InputError {
public:
    explicit UsageError(const std::string &what);
};

// What is wrong with one option's value, as the text after "OPTION: ": "'0' is not a line count".
class BadValue : public protocol::InputError {
public:
    using protocol::InputError::InputError;
};

// "'abc' is not WHAT", the house's words for a value that does not parse or lies out of range.
BadValue notA(const std::string &value, const std::string &what);

// The command line's numbers are the bench's plain decimals.
using protocol::parseDecimal;
using protocol::parseTime;
using protocol::parseWhole;

// The value of an option's number, or BadValue "'TEXT' is not WHAT" when it is none in the bounds.
uint64_t wholeValue(const std::string &text, uint64_t min, uint64_t max, const std::string &what);
double decimalValue(const std::string &text, double min, double max, const std::string &what);

// A setting as a help text shows it: "1.742", "5", "0.5", "1e9"; `format` a printf format of a double.
std::string shown(double value, const char *format = "%g");

// --lines N, the same in every program that takes it: N lines, or 0 for a run until it is stopped
// (Ctrl-C, a signal, the end of input), whose report still comes. Throws BadValue.
constexpr uint64_t kMaxLines = 1000000000;
uint64_t parseLineCount(const std::string &text);
extern const char kLinesHelp[];  // what 0 means, for the option's help

class Program {
public:
    // `usage`: the help's opening lines ("Usage: ..." and what the program does); `footer`:
    // what follows the options (output, exit status).
    Program(std::string name, std::string usage, std::string footer = "");
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // An option with one value, handed to `take` as it comes on the command line, so an option
    // may refer to the one before it. `take` throws BadValue, or the protocol::InputError of a
    // reader it calls; the error names the option.
    CLI::Option *option(const std::string &name, const std::string &valueName, const std::string &help,
                        std::function<void(const std::string &)> take);
    // A flag: no value, "--flag=x" refused.
    CLI::Option *flag(const std::string &name, bool &set, const std::string &help);
    // Positional arguments, every one handed to `take` in order at the end of the parse.
    CLI::Option *positionals(const std::string &name, const std::string &help,
                             const std::function<void(const std::vector<std::string> &)> &take);
    // Options added after this call are listed under `title` in --help ("Options" to begin with).
    void group(const std::string &title) { group_ = title; }
    // A check across options, run after a parse that goes on to the run; throws UsageError.
    void afterParse(std::function<void()> check) { checks_.push_back(std::move(check)); }
    // Files the options name, as the parse left them: after the checks, an output onto any other
    // file named is refused (refuseSharedFiles). A file an output implies beside it (a viewer's
    // save file, say) is an output of its own here.
    void files(std::function<std::vector<NamedFile>()> named) { files_.push_back(std::move(named)); }
    // Every file named, in the order the calls of files() came; for a check against a file the
    // run learns of later (the scene a scenario names).
    std::vector<NamedFile> namedFiles() const;

    enum class Parsed { run, help, version };
    // Parses `args` (without the program's name). Throws UsageError for a bad command line.
    Parsed parse(const std::vector<std::string> &args);
    std::string help() const;
    std::string version() const;

    // The whole start-up: the command line parsed (help and version printed, a bad one refused
    // in one line with exit status 2), standard output taken, `body` run, standard output
    // flushed. A closed pipe is a failed write, not a signal; a lost write is a fault (exit 1).
    // Out of `body`, a protocol::InputError is input that cannot be used (exit 2), a
    // protocol::Interrupted a signal that ended a wait for an input (128 + the signal), any other
    // exception a fault at run time (exit 1), each said in one line.
    int run(int argc, char **argv, const std::function<int()> &body);

    // "name: message" on standard error; returns `status`.
    int fail(const std::string &message, int status) const;
    // Flushes standard output: false when any write to it failed, said once in one line.
    bool outputWritten();
    // A failed write to standard output that the program has already reported itself.
    void outputFailureReported() { outputReported_ = true; }

    const std::string &name() const { return name_; }
    CLI::App &cli() { return app_; }

private:
    std::vector<std::string> splitValues(const std::vector<std::string> &args) const;

    std::string name_;
    CLI::App app_;
    std::string group_ = "Options";
    std::vector<std::function<void()>> checks_;
    std::vector<std::function<std::vector<NamedFile>()>> files_;
    bool outputReported_ = false;
};

}  // namespace apps

#endif
