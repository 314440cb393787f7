// The hostile-input table: inputs a careless or hostile user gives the programs, each run through
// the built program under a time limit with its peak memory measured, and its ending checked:
// exit status, the one line it says on standard error, bounded time and memory.
//
// A row is one call chain, e.g.
//   Row("vcd_var_without_name").check({"{dir}/a.vcd"}).file("a.vcd", "...").fails(2, "without its name")
// "{dir}" in an argument or an expected text is the row's own scratch folder, where its inputs are
// made.
#ifndef TESTS_HOSTILE_HOSTILE_INPUTS_H
#define TESTS_HOSTILE_HOSTILE_INPUTS_H

#include <functional>
#include <string>
#include <vector>

#include "bounded_run.h"

namespace hostile {

struct Row {
    explicit Row(std::string rowName) : name(std::move(rowName)) {}

    std::string name;  // the test's name: letters, digits and underscores
    std::string program, programName;
    std::vector<std::string> args;
    std::vector<std::function<void(const std::string &dir)>> makers;  // write the row's inputs
    std::string stdinFile;                                            // in the row's folder; empty: /dev/null
    bool quiet = false;  // standard output goes to /dev/null, not into the test
    std::string stdoutPath;  // where standard output goes instead (a full device, say)
    // Checks of what the run left behind (its files, its whole standard error), after it ended.
    std::vector<std::function<void(const std::string &dir, const testsupport::BoundedRun &run)>> afterwards;
    int status = 0;
    std::string says;       // in its one line on standard error; empty: standard error stays empty
    std::string printsToo;  // in standard output, when not empty
    std::string report;     // in standard error, which then holds a report of several lines
    double seconds = 60;    // a hang past this fails the row (the sanitized suite allows four times it)
    long megabytes = 200;   // peak resident memory (the sanitized suite allows three times it and 512 MB)
    int signal = 0;         // sent after signalAfter seconds
    double signalAfter = 0;
    bool signalWhenAsleep = false;  // or once it waits in a system call

    Row &run(const std::string &path, const std::string &shownName, std::vector<std::string> arguments)
    {
        program = path;
        programName = shownName;
        args = std::move(arguments);
        return *this;
    }
    Row &check(std::vector<std::string> arguments);  // ranvale_check
    Row &make(std::function<void(const std::string &dir)> maker)
    {
        makers.push_back(std::move(maker));
        return *this;
    }
    Row &file(const std::string &fileName, const std::string &bytes);
    Row &input(const std::string &fileName)
    {
        stdinFile = fileName;
        return *this;
    }
    // For a program that prints as much as its endless input gives.
    Row &discardOutput()
    {
        quiet = true;
        return *this;
    }
    Row &output(const std::string &path)
    {
        stdoutPath = path;
        return *this;
    }
    Row &then(std::function<void(const std::string &dir, const testsupport::BoundedRun &run)> check)
    {
        afterwards.push_back(std::move(check));
        return *this;
    }
    Row &fails(int exitStatus, const std::string &message)
    {
        status = exitStatus;
        says = message;
        return *this;
    }
    Row &ends(int exitStatus, const std::string &inOutput)
    {
        status = exitStatus;
        printsToo = inOutput;
        return *this;
    }
    // A run that ends in a report on standard error (the emulator's): its first line names the
    // program, and `inReport` stands somewhere in it.
    Row &reports(int exitStatus, const std::string &inReport)
    {
        status = exitStatus;
        report = inReport;
        return *this;
    }
    Row &memory(long mb)
    {
        megabytes = mb;
        return *this;
    }
    Row &within(double s)
    {
        seconds = s;
        return *this;
    }
    Row &interrupt(int sig, double after)
    {
        signal = sig;
        signalAfter = after;
        return *this;
    }
    // Sent once the program sleeps in a system call (its first wait for an input), never before.
    Row &interruptWhenWaiting(int sig)
    {
        signal = sig;
        signalWhenAsleep = true;
        return *this;
    }
};

// The rows of each program, one function per program's file.
std::vector<Row> checkRows();
std::vector<Row> scenarioRows();
std::vector<Row> emuRows();
std::vector<Row> monitorRows();
std::vector<Row> signalRows();
std::vector<Row> sceneRows();
std::vector<Row> outputRows();  // every program's outputs: onto its inputs, onto each other, onto a full disk

// Inputs several rows share.
void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);
// A VCD of ranvale_sim's three first lines, made once per test program.
const std::string &simTrace();
// A sigrok session of that trace at 8 MHz, made by sigrok-cli once per test program.
const std::string &simSession();

}  // namespace hostile

#endif
