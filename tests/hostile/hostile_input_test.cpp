// Every row of the hostile-input table through the built program: it ends as the row says, in one
// line, in bounded time and memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bounded_run.h"
#include "hostile_inputs.h"

namespace hostile {

namespace fs = std::filesystem;

void writeFile(const std::string &path, const std::string &bytes)
{
    // Binary mode on both the write and the read keeps bytes exact, so rows can compare a file
    // with what was put there.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, with no failure raised here.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// The process number keeps test processes running side by side apart. An unset or empty TMPDIR
// falls back to /tmp, so process 41 gets /tmp/ranvale_hostile_41.
std::string scratchRoot()
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ranvale_hostile_" + std::to_string(getpid());
}

}  // namespace

const std::string &simTrace()
{
    // The static's initializer runs the simulator on the first call only. A failure there is
    // reported in whichever test called first, and later callers get the same path without a new
    // run.
    static const std::string path = [] {
        fs::create_directories(scratchRoot());
        const std::string vcd = scratchRoot() + "/sim.vcd";
        testsupport::BoundedCommand made;
        made.argv = {RANVALE_SIM_PATH, "--lines", "3", "--vcd", vcd};
        const testsupport::BoundedRun run = testsupport::runBounded(made);
        EXPECT_EQ(run.status, 0) << run.err;
        return vcd;
    }();
    return path;
}

const std::string &simSession()
{
    static const std::string path = [] {
        const std::string sr = scratchRoot() + "/sim.sr";
        testsupport::BoundedCommand made;
        // Calling simTrace() here also makes the scratch folder before sigrok-cli writes into it.
        made.argv = {SIGROK_CLI, "-i", simTrace(), "-I", "vcd:downsample=125", "-o", sr};
        const testsupport::BoundedRun run = testsupport::runBounded(made);
        EXPECT_EQ(run.status, 0) << run.err;
        return sr;
    }();
    return path;
}

Row &Row::check(std::vector<std::string> arguments)
{
    return run(RANVALE_CHECK_PATH, "ranvale_check", std::move(arguments));
}

Row &Row::file(const std::string &fileName, const std::string &bytes)
{
    // Captured by value because the maker runs later, inside the test, when the row's folder
    // exists.
    return make([fileName, bytes](const std::string &dir) { writeFile(dir + "/" + fileName, bytes); });
}

// A row by its name in test listings.
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

namespace {

std::vector<Row> allRows()
{
    std::vector<Row> rows = checkRows();
    for (std::vector<Row> (*more)() : {scenarioRows, emuRows, monitorRows, signalRows, sceneRows, outputRows}) {
        std::vector<Row> added = more();
        rows.insert(rows.end(), added.begin(), added.end());
    }
    return rows;
}

class HostileInput : public testing::TestWithParam<Row> {};

TEST_P(HostileInput, EndsInOneLineInBoundedTimeAndMemory)
{
    const Row &row = GetParam();
#if RANVALE_SANITIZED
    // A default row gets 240 s here instead of 60 s, and 3 * 200 + 512 = 1112 MB instead of 200
    // MB.
    const double seconds = 4 * row.seconds;
    const long megabytes = 3 * row.megabytes + 512;
#else
    const double seconds = row.seconds;
    const long megabytes = row.megabytes;
#endif
    const std::string dir = scratchRoot() + "/" + row.name;
    // Fresh whatever an earlier process of the same number left there (a failed row keeps its folder).
    fs::remove_all(dir);
    // Makes the shared root as well, which the row before may have removed as empty.
    fs::create_directories(dir);
    // Makers run in the order the row added them, so one that links to a file must come after the
    // one that writes it.
    for (const auto &make : row.makers) make(dir);

    auto expanded = [&dir](std::string text) {
        // Replaces each "{dir}", whose length is 5, until none is left.
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
        return text;
    };
    testsupport::BoundedCommand command;
    command.argv = {row.program};
    for (const std::string &a : row.args) command.argv.push_back(expanded(a));
    if (!row.stdinFile.empty()) command.stdinPath = dir + "/" + row.stdinFile;
    if (row.quiet) command.stdoutPath = "/dev/null";
    // Comes after the quiet case, so a named output path wins over /dev/null.
    if (!row.stdoutPath.empty()) command.stdoutPath = row.stdoutPath;
    command.seconds = seconds;
    command.signal = row.signal;
    command.signalAfter = row.signalAfter;
    command.signalWhenAsleep = row.signalWhenAsleep;
    const testsupport::BoundedRun run = testsupport::runBounded(command);

    EXPECT_EQ(run.ending(), "exit " + std::to_string(row.status)) << run.err;
    const std::string report = expanded(row.report), says = expanded(row.says);
    // A row with a report may print several lines and its `says` is not looked at. With neither
    // text, standard error must be empty.
    if (!report.empty()) {
        EXPECT_EQ(run.err.rfind(row.programName + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(report), std::string::npos) << "expected: " << report << "\n" << run.err;
    } else if (says.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.err.rfind(row.programName + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << "expected: " << says << "\n" << run.err;
        // The first newline must be the last character: "x: no\n" has size 6 and its newline at 5.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
    if (!row.printsToo.empty()) {
        EXPECT_NE(run.out.find(row.printsToo), std::string::npos) << run.out;
    }
    // Must precede the clean-up below, since these checks read files in the folder.
    for (const auto &check : row.afterwards) check(dir, run);
    EXPECT_LE(run.peakKilobytes, megabytes * 1024) << "peak resident memory " << run.peakKilobytes / 1024 << " MB";
    RecordProperty("seconds", std::to_string(run.seconds));
    RecordProperty("peak_megabytes", std::to_string(run.peakKilobytes / 1024));
    if (!HasFailure()) {
        fs::remove_all(dir);
        std::error_code ignored;
        // Not recursive: it fails while a shared trace or a failed row's folder remains, and that
        // error is dropped.
        fs::remove(scratchRoot(), ignored);  // once nothing else of this process is in it
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, testing::ValuesIn(allRows()),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace

}  // namespace hostile
