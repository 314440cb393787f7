// Coverage tracefiles and cycle profiles of runs: a hand-assembled image with known lines,
// branches and call tree, then the firmware image itself (with and without link-time
// optimisation) against its run report, lcov, genhtml and callgrind_annotate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "emu/emulator.h"
#include "emu/run_insight.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// An unreadable file gives an empty string, not an error.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before any external program opens it.
void writeFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The number of the first line of `path` that holds `text`.
int lineOf(const std::string &path, const std::string &text)
{
    std::ifstream in(path);
    std::string line;
    // Counts from 1, as tracefiles do, and the first match wins, so the text searched for must not
    // occur earlier in the file.
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    ADD_FAILURE() << path << " has no line with '" << text << "'";
    // The failure above is not fatal; -1 is no key in a parsed tracefile, so a later lookup with
    // at() throws instead of reading another line's count.
    return -1;
}

// Owns a scratch folder for one test: made on construction, and removed with its contents when the
// object leaves scope, even if an assertion returns early.
class TempDir {
public:
    TempDir()
    {
        // A writable array, because mkdtemp replaces the six X characters in place with the unique
        // part.
        char name[] = "/tmp/ranvale_insight_XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One source file's records in a tracefile.
struct FileRecords {
    std::map<int, uint64_t> lines;
    std::map<std::string, uint64_t> functions;
    std::map<std::string, int> functionLines;
    std::map<int, std::vector<std::string>> branches;  // the ways' counts in the order written
};

std::map<std::string, FileRecords> parseTracefile(const std::string &text)
{
    std::map<std::string, FileRecords> files;
    FileRecords *current = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        const std::string key = line.substr(0, colon), value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (key == "SF") current = &files[value];
        if (!current) continue;
        const size_t comma = value.find(','), last = value.rfind(',');
        if (key == "DA") current->lines[std::stoi(value)] = std::stoull(value.substr(comma + 1));
        if (key == "FNDA") current->functions[value.substr(comma + 1)] = std::stoull(value);
        if (key == "FN") current->functionLines[value.substr(comma + 1)] = std::stoi(value);
        if (key == "BRDA") current->branches[std::stoi(value)].push_back(value.substr(last + 1));
    }
    return files;
}

// Cycles, instructions charged and executed, as callgrind_annotate prints them.
struct Costs {
    uint64_t cycles = 0, charged = 0, executed = 0;
    // Lets whole maps of costs be compared in one expectation; the stream operator below makes a
    // mismatch readable.
    bool operator==(const Costs &o) const
    {
        return cycles == o.cycles && charged == o.charged && executed == o.executed;
    }
};

std::ostream &operator<<(std::ostream &out, const Costs &c)
{
    return out << "{" << c.cycles << ", " << c.charged << ", " << c.executed << "}";
}

// A source file as callgrind_annotate names it: relative to the working folder when inside it.
std::string asAnnotated(const std::string &path)
{
    // The trailing slash keeps a sibling such as /work2 from passing for something inside /work.
    const std::string here = fs::current_path().string() + "/", normal = fs::path(path).lexically_normal().string();
    return normal.rfind(here, 0) == 0 ? normal.substr(here.size()) : normal;
}

// callgrind_annotate's reading of a profile: totals, each function's cost and, with `tree`, the
// calls each makes (inclusive cost and count).
struct Annotation {
    int status = -1;
    std::string output;
    Costs totals;
    std::map<std::string, Costs> functions;  // "file:function"
    // Keyed by caller and callee; the value is the cost of all calls between the two together,
    // then how many there were.
    std::map<std::pair<std::string, std::string>, std::pair<Costs, uint64_t>> calls;
};

// Runs the real callgrind_annotate and parses its printed table, so the tests check what a user of
// the tool would see. Without `inclusive` the costs are self costs and no call rows are requested.
Annotation annotate(const std::string &profile, bool inclusive)
{
    // A threshold of 100 percent keeps cheap functions in the list, and auto=no leaves out
    // annotated source lines, which would be further rows of numbers.
    const testsupport::ProgramRun run = testsupport::runProgram(
        RANVALE_CALLGRIND_ANNOTATE, std::string("--threshold=100 --auto=no ") +
                                        (inclusive ? "--inclusive=yes --tree=calling " : "") + "'" + profile + "'");
    Annotation a;
    a.status = run.status;
    a.output = run.out + run.err;
    // Matches three columns, each a count with commas followed by a percentage in parentheses,
    // then an optional "*" or ">" marker, then the name.
    const std::regex row(R"(^\s*([\d,]+) \([^)]*\)\s+([\d,]+) \([^)]*\)\s+([\d,]+) \([^)]*\)\s+([*>]?)\s*(.*?)\s*$)");
    auto number = [](std::string text) {
        // Commas group the digits, so "1,002" must become "1002" before conversion; std::stoull
        // would stop at the comma and give 1.
        text.erase(std::remove(text.begin(), text.end(), ','), text.end());
        return std::stoull(text);
    };
    // Names past a call's count are printed in full.
    auto strip = [](const std::string &name) { return asAnnotated(name); };
    std::istringstream in(run.out);
    std::string caller;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // Headings, rules and blank lines do not fit the pattern and are passed over.
        if (!std::regex_match(line, m, row)) continue;
        const Costs c{number(m[1]), number(m[2]), number(m[3])};
        const std::string name = strip(m[5]);
        if (name == "PROGRAM TOTALS") {
            a.totals = c;
        } else if (m[4] == ">") {
            std::smatch count;
            // Splits "file:leaf (6x)" into the name and 6; an object file in square brackets may
            // follow and is dropped.
            const std::regex called(R"(^(.*) \((\d+)x\)( \[.*\])?$)");
            // Call rows name only the callee. The caller is the last function row seen, so the
            // rows must be taken in printed order.
            if (std::regex_match(name, count, called)) a.calls[{caller, strip(count[1])}] = {c, std::stoull(count[2])};
        } else {
            // Remembered for the ">" rows that follow this function in the tree listing.
            caller = name;
            a.functions[name] = c;
        }
    }
    return a;
}

// The run report's counts, from genhtml or from our own summary line.
struct Summary {
    size_t linesHit = 0, lines = 0, functionsHit = 0, functions = 0, branchesHit = 0, branches = 0;
};

// Reads genhtml's closing summary, with entries such as "lines......: 85.7% (12 of 14 lines)". An
// entry that is not found leaves its counts at 0, which then disagree with the coverage they are
// compared with.
Summary genhtmlSummary(const std::string &output)
{
    Summary s;
    auto find = [&output](const char *what, size_t &hit, size_t &found) {
        const std::regex pattern(std::string(what) + R"(\.+: [\d.]+% \((\d+) of (\d+) )" + what);
        std::smatch m;
        if (std::regex_search(output, m, pattern)) {
            hit = std::stoul(m[1]);
            found = std::stoul(m[2]);
        }
    };
    find("lines", s.linesHit, s.lines);
    find("functions", s.functionsHit, s.functions);
    find("branches", s.branchesHit, s.branches);
    return s;
}

// The bus of the hand-made image: it touches no peripheral.
class NoBus : public emu::Bus {
public:
    void advanceTo(uint64_t) override {}
    bool read(uint32_t, unsigned, uint32_t &) override { return false; }
    bool write(uint32_t, uint32_t, unsigned) override { return false; }
};

// The hand-assembled call tree, run under a timing until its idle loop has run a while.
struct CallTreeRun {
    std::string tracefile, profile;
    uint64_t cycles = 0, charged = 0, executed = 0;
};

// The self costs expected below depend on this number: the program proper takes 32 + 60 + 18 + 4 +
// 1002 = 1116 cycles, and the idle loop gets the remaining 884.
constexpr uint64_t kCallTreeBudget = 2000;  // cycles: the program and some of its idle loop

CallTreeRun runCallTree(emu::Timing timing, const std::string &profilePath)
{
    const emu::Image image = emu::Image::fromFile(CALL_TREE_ELF);
    const emu::SourceMap map = emu::SourceMap::read(image);
    emu::ExecutionRecord record(image, map.functionRanges(), map.inlineLayout());
    NoBus bus;
    emu::MachineConfig config;
    config.timing = timing;
    config.observer = &record;
    config.image = emu::imageFacts(image);
    emu::Machine machine(image, bus, config);
    machine.run(kCallTreeBudget);
    EXPECT_TRUE(machine.faults().empty()) << machine.faults().front().text;
    record.close();
    CallTreeRun run;
    std::ostringstream lcov, profile;
    emu::writeLcov(lcov, map, record, "");
    emu::writeCallgrind(profile, map, record, "call_tree");
    run.tracefile = lcov.str();
    writeFile(profilePath, profile.str());
    run.cycles = machine.cycles();
    run.charged = machine.instructionCounts().charged;
    run.executed = machine.instructionCounts().executed;
    return run;
}

TEST(CallTreeCoverage, LinesBranchesAndFunctionsAsTheProgramRan)
{
    TempDir dir;
    // Empty in the first round; from then on it holds the preceding timing's tracefile, to be
    // compared as a whole.
    std::string previous;
    for (emu::Timing timing : {emu::Timing::exact, emu::Timing::exactLoop}) {
        SCOPED_TRACE(emu::timingName(timing));
        const CallTreeRun run = runCallTree(timing, dir / "profile");
        const auto files = parseTracefile(run.tracefile);
        ASSERT_EQ(files.size(), 1u) << run.tracefile;  // the source, nothing of the toolchain
        const auto &[path, f] = *files.begin();
        // Compares the files themselves, since the path in the debug information may be spelled
        // differently from the build's.
        EXPECT_TRUE(fs::equivalent(path, CALL_TREE_SOURCE)) << path;

        // Each marked line, how often it ran; the delay loop's passes count whichever timing.
        const std::pair<const char *, uint64_t> lines[] = {
            {"<reset>", 1},        {"<call-outer>", 3},     {"<repeat>", 3},      {"<always>", 1},
            {"<never-called>", 0}, {"<call-past>", 1},      {"<jumped-over>", 0}, {"<wait>", 1},
            {"<call-delay>", 1},   {"<outer>", 3},          {"<call-leaf>", 6},   {"<again>", 6},
            {"<leaf>", 6},         {"<never>", 0},          {"<past>", 1},        {"<delay>", 1},
            {"<delay-pass>", 250}, {"<delay-branch>", 250},
        };
        // Lines are found by their marker, so the assembly source can move without changing this
        // table. The counts hang together: outer runs 3 times and calls leaf twice each time,
        // giving 6.
        for (const auto &[marker, runs] : lines) {
            const int n = lineOf(CALL_TREE_SOURCE, std::string("@ ") + marker);
            // A line that did not run must still be listed with count 0; being absent from the
            // tracefile is a different result, and at() would throw on it.
            ASSERT_TRUE(f.lines.count(n)) << marker;
            EXPECT_EQ(f.lines.at(n), runs) << marker;
        }
        // Branching first, falling through second; the data word that reads as branches is none.
        const std::map<int, std::vector<std::string>> branches = {
            {lineOf(CALL_TREE_SOURCE, "@ <repeat>"), {"2", "1"}},
            {lineOf(CALL_TREE_SOURCE, "@ <always>"), {"1", "0"}},
            {lineOf(CALL_TREE_SOURCE, "@ <again>"), {"3", "3"}},
            {lineOf(CALL_TREE_SOURCE, "@ <delay-branch>"), {"249", "1"}},
        };
        // Each pair adds up to its line's own count: 2 + 1 for the 3 runs of <repeat>, 249 + 1 for
        // the 250 delay passes. Comparing whole maps also rejects any additional branch.
        EXPECT_EQ(f.branches, branches);
        const std::map<std::string, uint64_t> functions = {
            {"halt", 0},  {"reset", 1}, {"outer", 3}, {"leaf", 6},
            {"never", 0}, {"idle", 1},  {"past", 1},  {"DL_Common_delayCycles", 1},
        };
        // Functions that were not entered, halt and never, have to appear with 0.
        EXPECT_EQ(f.functions, functions);
        if (!previous.empty()) {
            EXPECT_EQ(run.tracefile, previous) << "the tracefile depends on the timing";
        }
        previous = run.tracefile;
    }
}

TEST(CallTreeProfile, CyclesInstructionsAndCallsAsCallgrindAnnotateReadsThem)
{
    TempDir dir;
    for (emu::Timing timing : {emu::Timing::exact, emu::Timing::exactLoop}) {
        const bool loop = timing == emu::Timing::exactLoop;
        SCOPED_TRACE(emu::timingName(timing));
        const CallTreeRun run = runCallTree(timing, dir / "profile");
        // Two readings of one profile: self costs for each function, then inclusive costs with the
        // calls between them.
        const Annotation self = annotate(dir / "profile", false), inclusive = annotate(dir / "profile", true);
        ASSERT_EQ(self.status, 0) << self.output;
        ASSERT_EQ(inclusive.status, 0) << inclusive.output;
        EXPECT_EQ(self.totals.cycles, run.cycles);
        EXPECT_EQ(self.totals.charged, run.charged);
        EXPECT_EQ(self.totals.executed, run.executed);

        const std::string source = asAnnotated(CALL_TREE_SOURCE) + ":";
        // The delay loop: 250 passes, 4 cycles each, SUBS before and BX after; run only in
        // exact-loop timing, its last pass alone in exact timing.
        const Costs delay{1002, 752, loop ? 752u : 5u};
        // The delay loop has three instructions to a pass, so 250 * 3 + 2 = 752 are charged. In
        // exact timing only SUBS, one pass and BX execute, which makes 5.
        const std::map<std::string, Costs> selfCosts = {
            {source + "reset", {32, 16, 16}},          {source + "outer", {60, 27, 27}},
            {source + "leaf", {18, 12, 12}},           {source + "past", {4, 3, 3}},
            {source + "DL_Common_delayCycles", delay}, {source + "idle", {884, 442, 442}},
        };
        // Functions that did not run have no entry here, unlike in the tracefile, where they are
        // listed with 0.
        EXPECT_EQ(self.functions, selfCosts);
        using Call = std::pair<Costs, uint64_t>;
        // These costs include what the callee itself calls, summed over all the calls: outer's 78
        // cycles are its own 60 plus 18 in leaf, and leaf's 18 are six calls of 3 cycles.
        const std::map<std::pair<std::string, std::string>, Call> calls = {
            {{source + "reset", source + "outer"}, {{78, 39, 39}, 3}},
            {{source + "reset", source + "past"}, {{4, 3, 3}, 1}},
            {{source + "reset", source + "DL_Common_delayCycles"}, {delay, 1}},
            {{source + "reset", source + "idle"}, {{884, 442, 442}, 1}},
            {{source + "outer", source + "leaf"}, {{18, 12, 12}, 6}},
        };
        EXPECT_EQ(inclusive.calls, calls);
        // Everything runs beneath reset, so its inclusive cost is the whole program: 32 of its own
        // plus 78 + 4 + 1002 + 884 makes 2000 cycles.
        EXPECT_EQ(inclusive.functions.at(source + "reset"), self.totals);
    }
}

// How the record counts the calls of inlined copies, on straight code (every halfword a 2-byte
// instruction) run stretch by stretch as the machine reports it: the shapes optimised code takes.
TEST(InlinedCalls, CountedAsTheSourceCallsThem)
{
    std::vector<uint8_t> flash(0x200, 0);
    const uint32_t vectors[2] = {0x20000400, 0x101};
    std::memcpy(flash.data(), vectors, sizeof vectors);
    const emu::Image image = emu::Image::fromBytes(flash, emu::ImageFormat::binary, "straight code");
    struct Run {
        uint32_t start, end;
        uint64_t times;  // one after another, each a block of its own
    };
    struct Case {
        const char *name;
        emu::InlineLayout layout;
        std::vector<Run> runs;
        std::vector<uint64_t> calls;  // by copy
    };
    using Code = std::vector<std::pair<uint32_t, int>>;
    const Case cases[] = {
        // The caller's loop counter scheduled among the copy's instructions, its entry on the
        // caller's instruction before them (sendChar in the optimised image).
        {"interleaved caller code",
         {{{0x102, {0x104, 0x10c}, -1}}, Code{{0x104, 0}, {0x108, -1}, {0x10a, 0}, {0x10c, -1}}},
         {{0x100, 0x110, 1}, {0x102, 0x110, 4}},
         {5}},
        // Code of the copy hoisted above the caller's loop, the loop inside the copy's extent: each
        // pass comes to the entry again (sendChar without link-time optimisation).
        {"hoisted code, the loop inside the copy's extent",
         {{{0x104, {0x100, 0x10e}, -1}},
          Code{{0x100, 0}, {0x102, -1}, {0x104, 0}, {0x108, -1}, {0x10c, 0}, {0x10e, -1}}},
         {{0x100, 0x10c, 1}, {0x104, 0x10c, 2}, {0x10c, 0x110, 1}},
         {3}},
        // Hoisted code of a call that does not happen (a loop that runs no pass) is no call.
        {"hoisted code alone",
         {{{0x104, {0x100, 0x108}, -1}}, Code{{0x100, 0}, {0x102, -1}, {0x104, 0}, {0x108, -1}}},
         {{0x100, 0x104, 1}, {0x108, 0x110, 1}},
         {0}},
        // A loop of the copy's own, back to its first instruction, is one call; coming in again
        // after the caller's code is the next.
        {"the copy's own loop",
         {{{0x100, {0x100, 0x108}, -1}}, Code{{0x100, 0}, {0x108, -1}}},
         {{0x100, 0x108, 1}, {0x100, 0x108, 3}, {0x108, 0x10c, 1}, {0x100, 0x108, 1}, {0x108, 0x10c, 1}},
         {2}},
        // A copy inside another, with a constant load hoisted ahead of the outer call: it begins
        // inside the outer one, once.
        {"a constant load hoisted ahead of the caller's call",
         {{{0x104, {0x100, 0x10a}, -1}, {0x100, {0x100, 0x108}, 0}},
          Code{{0x100, 1}, {0x102, -1}, {0x104, 0}, {0x106, 1}, {0x108, 0}, {0x10a, -1}}},
         {{0x100, 0x10c, 1}},
         {1, 1}},
        // Control coming into the copy's code past an entry it skipped (a path the compiler
        // duplicated) is a call all the same.
        {"entered past its entry",
         {{{0x104, {0x104, 0x10c}, -1}}, Code{{0x104, 0}, {0x10c, -1}}},
         {{0x100, 0x102, 1}, {0x108, 0x110, 1}, {0x100, 0x102, 1}, {0x108, 0x110, 1}},
         {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu::ExecutionRecord record(image, {{0x100, 0x200}}, c.layout);
        for (const Run &r : c.runs) {
            for (uint64_t k = 0; k < r.times; ++k) {
                record.onBlock(r.start, 0x20000400);
                record.onCharge({r.start, r.end, 1, (r.end - r.start) / 2, 0, true});
            }
        }
        EXPECT_EQ(record.inlinedCalls(), c.calls);
    }
}

// The firmware image: runs of the default scene in exact timing, recorded.
struct ImageCase {
    const char *name;
    const char *elf;
    const char *loop;                 // the function that holds main's loop
    // Their self cycles are subtracted from the run's total to leave the loop's share, so the list
    // must name each function on the way down.
    std::vector<const char *> above;  // the functions that lead to it from reset
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ImageCase &c, std::ostream *out) { *out << c.name; }

const ImageCase kImages[] = {
    {"lto", RANVALE_IMAGE_ELF, "startFirmware", {"Reset_Handler"}},  // main and the driver folded in
    {"nolto", RANVALE_IMAGE_NOLTO_ELF, "main", {"Reset_Handler", "startFirmware"}},
};

// The anonymous namespace keeps this type apart from the ImageRun of image_run_test.cpp, which has
// other members.
struct ImageRun {
    sim::RunReport report;
    // Held by pointer, so its address stays the same when an ImageRun is moved; this also makes
    // the struct impossible to copy.
    std::unique_ptr<emu::ExecutionRecord> record;
    std::string tracefile;
    emu::CoverageSummary coverage;
};

class ImageInsight : public ::testing::TestWithParam<ImageCase> {
protected:
    // Runs anew for each test and each image, so no test sees another's map.
    void SetUp() override
    {
        image_ = std::make_unique<emu::Image>(emu::Image::fromFile(GetParam().elf));
        map_ = std::make_unique<emu::SourceMap>(emu::SourceMap::read(*image_));
    }

    ImageRun run(int lines, emu::Timing timing = emu::Timing::exact, sim::ChipPresence chip = sim::ChipPresence::ok)
    {
        ImageRun r;
        r.record = std::make_unique<emu::ExecutionRecord>(*image_, map_->functionRanges(), map_->inlineLayout());
        sim::RunSetup setup;
        setup.lines = lines;
        setup.core.timing = timing;
        setup.chip = chip;
        emu::Emulator emulator(*image_, setup, r.record.get());
        r.report = emulator.run();
        EXPECT_TRUE(r.report.sound());
        r.record->close();
        std::ostringstream out;
        r.coverage = emu::writeLcov(out, *map_, *r.record, "");
        r.tracefile = out.str();
        return r;
    }

    const emu::CodeFunction &function(const std::string &name) const
    {
        for (const emu::CodeFunction &f : map_->codeFunctions())
            if (f.name == name) return f;
        // A missing name throws, and GoogleTest reports that as a failure, so callers may use the
        // reference without a check.
        throw std::runtime_error("no function " + name);
    }

    // Cycles of a function's own instructions.
    uint64_t selfCycles(const ImageRun &r, const std::string &name) const
    {
        const emu::CodeRange range = function(name).range;
        uint64_t cycles = 0;
        // The end address is excluded, so the first instruction of the function that follows is
        // not counted.
        for (const auto &[address, c] : r.record->instructions())
            if (address >= range.begin && address < range.end) cycles += c.cycles;
        return cycles;
    }

    // Cycles inside the calls a function makes.
    uint64_t calleeCycles(const ImageRun &r, const std::string &name) const
    {
        const emu::CodeRange range = function(name).range;
        uint64_t cycles = 0;
        // Selected by where the call is made. The inclusive cost already covers deeper calls, so
        // adding those again would count them twice.
        for (const emu::CallRecord &call : r.record->calls())
            if (call.site >= range.begin && call.site < range.end) cycles += call.inclusive.cycles;
        return cycles;
    }

    std::unique_ptr<emu::Image> image_;
    std::unique_ptr<emu::SourceMap> map_;
};

TEST_P(ImageInsight, ReportRoutineLinesPerPass)
{
    const ImageRun two = run(2), three = run(3);
    const std::string report = std::string(RANVALE_SOURCE_DIR) + "/firmware/sonvira/report.cpp";
    const FileRecords a = parseTracefile(two.tracefile).at(report), b = parseTracefile(three.tracefile).at(report);
    const std::pair<const char *, uint64_t> perPass[] = {
        {"sendChar(letterbuf[i]);", 30},        {"sendChar(resultbuf[i]);", 7},
        {"DL_UART_transmitData(UART0", 37},     {"DL_Common_delayCycles(kCharGapCycles);", 37},
        {"doubleToString(num, resultbuf);", 1},
    };
    for (const auto &[text, runs] : perPass) {
        const int n = lineOf(report, text);
        EXPECT_EQ(b.lines.at(n) - a.lines.at(n), runs) << text;
    }
    EXPECT_EQ(b.functions.at("sendChar") - a.functions.at("sendChar"), 37u);
    EXPECT_EQ(b.functions.at("_Z8uartSendd") - a.functions.at("_Z8uartSendd"), 1u);
    // A function's opening line counts its calls: in the optimised image uartSend's has a row of
    // no length at the head of the loop that sends the label.
    for (const char *name : {"_Z8uartSendd", "sendChar"}) {
        const int line = b.functionLines.at(name);
        if (std::string(GetParam().name) == "lto") {
            ASSERT_TRUE(b.lines.count(line)) << name;
        }
        if (b.lines.count(line)) {
            EXPECT_EQ(b.lines.at(line), b.functions.at(name)) << name << " at line " << line;
        }
    }
    // Whatever is built in of the echo data dump never runs in the main loop.
    const auto measurement =
        parseTracefile(three.tracefile).at(std::string(RANVALE_SOURCE_DIR) + "/firmware/sonvira/measurement.cpp");
    if (measurement.functions.count("_Z15runEchoDataDumph")) {
        EXPECT_EQ(measurement.functions.at("_Z15runEchoDataDumph"), 0u);
    }
}

TEST_P(ImageInsight, TracefileDoesNotDependOnTheTiming)
{
    // Compares the complete text, so a difference in order or in a single count fails as well.
    EXPECT_EQ(run(2, emu::Timing::exact).tracefile, run(2, emu::Timing::exactLoop).tracefile);
}

TEST_P(ImageInsight, GenhtmlRendersItWithOurSummaryAndLcovMergesRuns)
{
    TempDir dir;
    // The run without a chip supplies a second tracefile with different counts, so that the merge
    // has something to add up.
    const ImageRun ok = run(2), absent = run(2, emu::Timing::exact, sim::ChipPresence::absentHigh);
    writeFile(dir / "ok.info", ok.tracefile);
    writeFile(dir / "absent.info", absent.tracefile);
    // Branch figures appear in genhtml's summary only when asked for; without the option the
    // branch comparisons below would be made against 0.
    const testsupport::ProgramRun html = testsupport::runProgram(
        RANVALE_GENHTML, "--branch-coverage -o '" + (dir / "html") + "' '" + (dir / "ok.info") + "'");
    ASSERT_EQ(html.status, 0) << html.err;
    const Summary s = genhtmlSummary(html.out);
    EXPECT_EQ(s.lines, ok.coverage.lines);
    EXPECT_EQ(s.linesHit, ok.coverage.linesHit);
    EXPECT_EQ(s.functions, ok.coverage.functions);
    EXPECT_EQ(s.functionsHit, ok.coverage.functionsHit);
    EXPECT_EQ(s.branches, ok.coverage.branches);
    EXPECT_EQ(s.branchesHit, ok.coverage.branchesHit);
    EXPECT_GT(s.linesHit, 0u);
    // Together with the line above, this rules out a summary that is trivially empty or trivially
    // full.
    EXPECT_LT(s.linesHit, s.lines);

    // The setting keeps the branch records in the merged file; without it the branch counts
    // compared below would disagree.
    const testsupport::ProgramRun merge =
        testsupport::runProgram(RANVALE_LCOV, "--rc lcov_branch_coverage=1 -a '" + (dir / "ok.info") + "' -a '" +
                                                  (dir / "absent.info") + "' -o '" + (dir / "merged.info") + "'");
    ASSERT_EQ(merge.status, 0) << merge.err;
    const auto one = parseTracefile(ok.tracefile), other = parseTracefile(absent.tracefile),
               merged = parseTracefile(readFile(dir / "merged.info"));
    ASSERT_EQ(merged.size(), one.size());
    bool differ = false;
    for (const auto &[path, f] : merged) {
        for (const auto &[line, runs] : f.lines) {
            EXPECT_EQ(runs, one.at(path).lines.at(line) + other.at(path).lines.at(line)) << path << ":" << line;
            // Accumulates over all files: one line with different counts in the two runs is
            // enough.
            differ |= one.at(path).lines.at(line) != other.at(path).lines.at(line);
        }
        EXPECT_EQ(f.branches.size(), one.at(path).branches.size()) << path;
    }
    EXPECT_TRUE(differ) << "a run without the chip took the same paths";
}

TEST_P(ImageInsight, CallsFromMainsLoopAgainstTheRunReport)
{
    const ImageRun two = run(2), three = run(3);
    const char *loop = GetParam().loop;
    // Goes through pointers because a braced list of the runs themselves would copy them, and
    // their record pointer cannot be copied.
    for (const ImageRun *r : {&two, &three}) {
        uint64_t above = 0;
        for (const char *name : GetParam().above) above += selfCycles(*r, name);
        // The loop's function and all it calls must account for each cycle not spent in the
        // functions above it. This holds only while those functions call nothing outside the route
        // down to the loop.
        EXPECT_EQ(selfCycles(*r, loop) + calleeCycles(*r, loop), r->report.cycles - above);
        // The waits: every call of the delay routine, its cycles those the report counts apart.
        const uint32_t delay = function("DL_Common_delayCycles").range.begin;
        uint64_t waits = 0;
        for (const emu::CallRecord &call : r->record->calls())
            if (call.target == delay) waits += call.inclusive.cycles;
        EXPECT_EQ(waits, r->report.core->delayCycles);
        // The delay routine's own instructions give the same figure as its calls' inclusive cost,
        // so no time is attributed to anything beneath it.
        EXPECT_EQ(selfCycles(*r, "DL_Common_delayCycles"), r->report.core->delayCycles);
    }
    // One more pass: what main's loop and its callees took is the pass between two lines.
    const std::vector<sim::PassMark> &marks = three.report.core->passMarks;
    ASSERT_EQ(marks.size(), 3u);
    // Start-up is in both runs and cancels, which leaves the third pass: the distance between the
    // second and third marks.
    EXPECT_EQ(selfCycles(three, loop) + calleeCycles(three, loop) - selfCycles(two, loop) - calleeCycles(two, loop),
              marks[2].cycle - marks[1].cycle);
}

TEST_P(ImageInsight, CallgrindAnnotateReadsTheProfile)
{
    TempDir dir;
    const ImageRun r = run(3);
    std::ofstream out(dir / "profile");
    const emu::ProfileSummary summary = emu::writeCallgrind(out, *map_, *r.record, "ranvale_emu");
    // Closed explicitly, because the stream is still in scope when callgrind_annotate opens the
    // file and buffered text would be missing from it.
    out.close();
    const Annotation a = annotate(dir / "profile", false);
    ASSERT_EQ(a.status, 0) << a.output;
    EXPECT_EQ(a.totals.cycles, r.report.cycles);
    EXPECT_EQ(a.totals.charged, r.report.core->instructions.charged);
    EXPECT_EQ(a.totals.executed, r.report.core->instructions.executed);
    EXPECT_EQ(summary.totals.cycles, r.report.cycles);
    const int file = function("DL_Common_delayCycles").file;
    // Checked before the cast below, which would turn a negative index into a huge one.
    ASSERT_GE(file, 0);
    // Rebuilds the "file:function" key exactly as annotate() stores it, with the path shortened by
    // the same routine.
    const std::string delay = asAnnotated(map_->files()[size_t(file)]) + ":DL_Common_delayCycles";
    ASSERT_TRUE(a.functions.count(delay)) << a.output;
    EXPECT_EQ(a.functions.at(delay).cycles, r.report.core->delayCycles);
}

// Code inlined into other functions is its own function in the profile, called from where it was
// inlined as often as the source calls it, its cost inside its caller's; the totals stay the run's.
TEST_P(ImageInsight, InlinedFunctionsAreTheirOwnInTheProfile)
{
    if (std::string(GetParam().name) == "lto") {
        EXPECT_THROW(function("uartSend(double)"), std::runtime_error) << "the case: uartSend has no symbol";
    }
    TempDir dir;
    std::map<std::pair<std::string, std::string>, std::pair<Costs, uint64_t>> calls[2];
    for (int lines : {2, 3}) {
        const ImageRun r = run(lines);
        const std::string path = dir / ("profile" + std::to_string(lines));
        std::ofstream out(path);
        emu::writeCallgrind(out, *map_, *r.record, "ranvale_emu");
        out.close();
        const Annotation self = annotate(path, false), inclusive = annotate(path, true);
        ASSERT_EQ(self.status, 0) << self.output;
        ASSERT_EQ(inclusive.status, 0) << inclusive.output;
        EXPECT_EQ(self.totals.cycles, r.report.cycles);
        const int startup = function("Reset_Handler").file;
        ASSERT_GE(startup, 0);
        EXPECT_EQ(inclusive.functions.at(asAnnotated(map_->files()[size_t(startup)]) + ":Reset_Handler"), self.totals)
            << "everything is inside the reset's call tree";
        const std::string report = asAnnotated(std::string(RANVALE_SOURCE_DIR) + "/firmware/sonvira/report.cpp") + ":";
        for (const char *name : {"uartSend(double)", "sendChar"}) {
            ASSERT_TRUE(self.functions.count(report + name)) << name << "\n" << self.output;
            // What its callers' calls of it carry is what it costs with its own calls.
            Costs into;
            for (const auto &[edge, call] : inclusive.calls)
                if (edge.second == report + name) {
                    into.cycles += call.first.cycles;
                    into.charged += call.first.charged;
                    into.executed += call.first.executed;
                }
            EXPECT_EQ(into, inclusive.functions.at(report + name)) << name;
        }
        calls[lines - 2] = inclusive.calls;
    }
    // The calls of one pass, whether the compiler inlined them or not.
    const std::string source = asAnnotated(RANVALE_SOURCE_DIR) + "/";
    const std::string app = source + "firmware/app/ranvale.cpp:", report = source + "firmware/sonvira/report.cpp:",
                      uart = source + "platform/mspm0c110x/uart.cpp:",
                      delay = source + "platform/mspm0c110x/delay.cpp:";
    const std::tuple<std::string, std::string, uint64_t> perPass[] = {
        {app + "main", report + "uartSend(double)", 1},
        {report + "uartSend(double)", report + "sendChar", 37},
        {report + "uartSend(double)", report + "doubleToString(double, char*)", 1},
        {report + "sendChar", uart + "DL_UART_transmitData", 37},
        {report + "sendChar", delay + "DL_Common_delayCycles", 37},
    };
    for (const auto &[caller, callee, count] : perPass) {
        ASSERT_TRUE(calls[1].count({caller, callee})) << caller << " -> " << callee;
        EXPECT_EQ(calls[1].at({caller, callee}).second - calls[0].at({caller, callee}).second, count)
            << caller << " -> " << callee;
    }
}

// The generator ends each test's name in lto or nolto, so one image's tests can be picked with a
// filter. GoogleTest requires such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Image, ImageInsight, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase> &info) { return std::string(info.param.name); });

}  // namespace
