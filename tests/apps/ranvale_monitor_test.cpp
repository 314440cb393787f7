// The built ranvale_monitor, run as a user would: fed by the simulation's bytes, by captures, and
// by a socat pty pair standing in for a USB serial adapter, with python3-serial as the other client.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/byte_capture.h"
#include "monitor/decoder.h"
#include "monitor/diagnosis.h"
#include "monitor/run_end.h"
#include "protocol/hex.h"
#include "protocol/line.h"
#include "protocol/timing.h"
#include "run_program.h"

namespace {

using testsupport::ProgramRun;
using Json = nlohmann::json;

const std::string kMonitor = RANVALE_MONITOR_PATH;
const std::string kSim = RANVALE_SIM_PATH;
const std::string kEmu = RANVALE_EMU_PATH;

// Gives the complete wire line, CR LF first, with this number in its last seven characters. Tests
// cut it by position: the first 20 bytes end just before "(m):", and 30 bytes hold everything but
// the number.
std::string boardLine(const std::string &number) { return protocol::lineShowing(number); }

// The bytes as the CSV, the JSON and a recorded capture write them.
std::string rawHex(const std::string &bytes) { return protocol::hexBytes(bytes, "", protocol::HexDigits::lower); }

// A file that does not exist reads as an empty string. The polling tests depend on that, as they
// ask for output files a background program may not have created yet.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes the file at the end of the statement, so the bytes are there when
// the next program opens it.
void writeFile(const std::string &path, const std::string &data) { std::ofstream(path, std::ios::binary) << data; }

bool exists(const std::string &path)
{
    // lstat looks at the link itself and does not follow it, so a symbolic link counts as existing
    // even if what it points to is gone.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A newline at the end adds no empty element, empty text gives no lines, and a last line without a
// newline is still returned. The row counts in the tests rest on this.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The readings the human view shows: "HH:MM:SS.mmm  1.19981 m".
std::vector<std::string> readings(const std::string &view)
{
    // The whole line must match, so findings, noise and device events are passed over and the
    // digits come back just as they were shown. The optional tail is the interval to the line
    // before. The regex is static to be compiled once, as polling loops call this again and again.
    static const std::regex reading(R"(^\d\d:\d\d:\d\d\.\d\d\d  (\d+\.\d+) m(  \+\d+\.\d{3} s)?$)");
    std::vector<std::string> out;
    std::smatch m;
    for (const std::string &line : splitLines(view)) {
        if (std::regex_match(line, m, reading)) out.push_back(m[1]);
    }
    return out;
}

// The number fields a board program shows for a run: the last seven characters of each line.
std::vector<std::string> shownReadings(const std::string &program, const std::string &args)
{
    std::vector<std::string> out;
    for (const std::string &line : splitLines(testsupport::runProgram(program, args).out)) {
        // The number is taken by position from the end of the line. That needs the plain view, not
        // --raw, and lines of at least seven characters: for a shorter one the start would wrap
        // round and substr would throw.
        out.push_back(line.substr(line.size() - protocol::kNumberChars));
    }
    return out;
}

// A folder that lasts as long as the test's scope and is removed with its contents. Tests declare
// it before their programs and adapters, and since C++ destroys in reverse order, those are
// stopped before the folder goes.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/ranvale_monitor_test_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    // Division binds tighter than +, so "--replay " + dir / "run.cap" + " --csv " needs no
    // parentheses. The name is simply appended, and some callers use that to add more text: dir /
    // "run.png --csv " gives the path followed by the next option.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A program running beside the test, its output streams in files.
class Background {
public:
    Background(const std::string &command, const std::string &outPath, const std::string &errPath)
    {
        // The child runs the command through sh, which allows quotes and redirections in it. The
        // exec in the command line replaces the shell by the program, so pid_ is the program
        // itself: signals sent to it and lookups under /proc/<pid> do not end up at a shell in
        // between.
        pid_ = fork();
        if (pid_ == 0) {
            // With its own process group the child is not hit by a Ctrl-C typed at the terminal
            // the tests run in, and a signal reaches it when a test sends one.
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + command + " >'" + outPath + "' 2>'" + errPath + "'").c_str(),
                  static_cast<char *>(nullptr));
            // Reached if the shell could not be started. _exit leaves without running the exit
            // handlers or flushing the buffers copied from the test process, which would repeat
            // output of the parent.
            _exit(127);
        }
    }
    ~Background()
    {
        // A status of -1 or above means wait() has already collected the process, and its pid may
        // belong to another by now. The test for pid_ > 0 matters too: after a failed fork it is
        // -1, and kill with -1 addresses every process the user may signal.
        if (pid_ > 0 && status_ < -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status, -1 for a signal; kills the program and fails if it runs past `seconds`.
    int wait(double seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int raw = 0;
        // waitpid with WNOHANG returns 0 while the child runs, so the loop looks every 10 ms until
        // it has ended or the time is up. The call that sees the end also reaps the child, so a
        // program is waited for once.
        while (waitpid(pid_, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                // The kill is followed by a blocking waitpid so that no zombie stays behind.
                // ADD_FAILURE marks the test as failed but lets it go on, and storing -1 tells the
                // destructor that nothing is left to stop.
                kill(pid_, SIGKILL);
                waitpid(pid_, &raw, 0);
                ADD_FAILURE() << "still running after " << seconds << " s";
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    void stop()
    {
        // Asks the program to end and allows it five seconds. A program that ignores SIGTERM is
        // killed by wait() and fails the test. The exit status is not returned, so tests that care
        // about it call wait() themselves.
        kill(pid_, SIGTERM);
        wait(5);
    }

private:
    pid_t pid_ = -1;
    int status_ = -2;  // -2: still running
};

bool waitFor(const std::function<bool()> &done, double seconds = 5)
{
    // The condition is tried before the clock is looked at, so it is tested at least once even
    // with no time allowed. A timeout gives false and no failure of its own; callers wrap the call
    // in ASSERT_TRUE or EXPECT_TRUE and add what they know.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The bytes process `pid` has read so far, by any read (the kernel's rchar).
long long bytesRead(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    // The file holds pairs of a name with a colon and a number, read here word by word until the
    // wanted name comes. If the process is gone or the file cannot be read, the loop ends at once
    // and gives -1.
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return -1;
}

// True when process `pid` holds the device `device` open.
bool holdsOpen(pid_t pid, const std::string &device)
{
    char real[PATH_MAX];
    // The links under /proc/<pid>/fd name the real device, while tests pass a symbolic link to it,
    // so the link is resolved first. A name that does not resolve yet gives false, which lets
    // waitFor ask again until the device appears.
    if (!realpath(device.c_str(), real)) return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // Descriptors 0 to 63 are tried without listing the directory. That is enough for programs
    // that open a handful of files; a device held on a higher number would not be seen.
    for (int fd = 0; fd < 64; ++fd) {
        char target[PATH_MAX];
        // readlink does not end its result with a NUL, so the length it returns is used to build
        // the string. A descriptor that is not open gives -1 and is skipped.
        const ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == real) return true;
    }
    return false;
}

// Debian's socat joins two pseudo-terminals: the board writes to one end, the monitor opens the
// other as it would a USB serial adapter. Killing socat is pulling the adapter out.
class AdapterPair {
public:
    explicit AdapterPair(const TempDir &dir, const std::string &name = "adapter")
        : board_(dir / "board"), adapter_(dir / name), log_(dir / "socat")
    {
        plug();
    }
    ~AdapterPair() { unplug(); }
    void plug()
    {
        // Both ends are raw and without echo, so the bytes pass unchanged and nothing the board
        // sends comes back to it. socat publishes the two devices under fixed link names, which
        // saves the test from finding out their numbers.
        socat_ = std::make_unique<Background>(
            std::string(RANVALE_SOCAT) + " pty,raw,echo=0,link=" + board_ + " pty,raw,echo=0,link=" + adapter_,
            log_ + ".out", log_ + ".err");
        // socat makes its links some time after it starts, so the board's end can be opened no
        // sooner than both exist.
        EXPECT_TRUE(waitFor([&] { return exists(board_) && exists(adapter_); })) << "socat made no ptys";
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process, whose hang-up would otherwise reach the tests as a signal when socat ends.
        boardFd_ = open(board_.c_str(), O_WRONLY | O_NOCTTY);
        EXPECT_GE(boardFd_, 0);
    }
    void unplug()
    {
        // With nothing plugged in there is nothing to do, so a test may unplug and still leave the
        // destructor to call this again.
        if (!socat_) return;
        // socat holds the master sides, so its end is what the monitor sees as a hang-up. The
        // test's own descriptor is closed after that and set to -1, ready for the next plug().
        socat_->stop();
        socat_.reset();
        if (boardFd_ >= 0) close(boardFd_);
        boardFd_ = -1;
    }
    void send(const std::string &bytes)
    {
        // A short write would leave a cut line that the test did not ask for. ASSERT may be used
        // since the method returns void, but it leaves this method alone: the calling test carries
        // on after the failure is recorded.
        ASSERT_EQ(write(boardFd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    const std::string &port() const { return adapter_; }

private:
    std::string board_, adapter_, log_;
    std::unique_ptr<Background> socat_;
    int boardFd_ = -1;
};

size_t csvRows(const std::string &path)
{
    // The header row is not counted. A file that is missing or still empty gives 0 and not a
    // wrapped -1, so the function can be polled from the moment the monitor starts.
    const std::vector<std::string> rows = splitLines(readFile(path));
    return rows.empty() ? 0 : rows.size() - 1;
}

// --- Fed by the simulated board ------------------------------------------------------------------

TEST(RanvaleMonitor, ReadsTheBoardProgramsThroughAPipeWithTheirOwnReadings)
{
    struct Case {
        std::string boardArgs;
        const char *finding;  // nullptr: none
        int status;
    };
    // The table runs against both board programs, so a row must use options and scenes that the
    // simulation and the emulator share. The status column follows the finding: 0 without one, 1
    // with one.
    const std::string scenes = std::string(RANVALE_SOURCE_DIR) + "/scenes/";
    const char *high = monitor::findingText(monitor::Finding::controllerInHigh);
    const Case cases[] = {
        {"", nullptr, 0},
        {"--distance 10.5", nullptr, 0},
        {"--distance 11.5", high, 1},
        {"--scene " + scenes + "walk.csv", nullptr, 0},
        {"--scene " + scenes + "crossing.csv", nullptr, 0},
        {"--chip absent-high", high, 1},
        {"--chip absent-low", "controller-in stuck low", 1},
        {"--chip-absent 5:13", high, 1},
        {"--miso-drop 0.3 --seed 2", "spike", 1},
    };
    TempDir dir;
    for (const std::string &program : {kSim, kEmu}) {
        for (const Case &c : cases) {
            const std::string board = "'" + program + "' --lines 8 " + c.boardArgs;
            // The exit status of a shell pipeline is that of its last command, here the monitor.
            // --period off takes the pace out of the judgement, since bytes through a pipe come as
            // fast as the board program writes them.
            ProgramRun o = testsupport::runProgram("/bin/sh", "-c \"" + board + " --raw 2>/dev/null | '" + kMonitor +
                                                                  "' --period off - --csv " + dir / "run.csv\"");
            const std::string what = program + " " + c.boardArgs;
            EXPECT_EQ(o.status, c.status) << what << o.err;
            // The expected readings come from a second run of the same program without --raw. This
            // relies on the runs being repeatable: the same arguments, seed included, must give
            // the same eight numbers.
            const std::vector<std::string> shown = shownReadings(program, "--lines 8 " + c.boardArgs);
            ASSERT_EQ(shown.size(), 8u) << what;
            EXPECT_EQ(readings(o.out), shown) << what << o.out;
            if (c.finding) {
                EXPECT_NE(o.out.find(std::string("  ! ") + c.finding), std::string::npos) << what << o.out;
            } else {
                // No finding of whatever kind may appear, as the "  ! " mark precedes them in the
                // view. A case without a fault thus fails on an unexpected finding too, not just
                // on a wrong status.
                EXPECT_EQ(o.out.find("  ! "), std::string::npos) << what << o.out;
            }
            EXPECT_NE(o.err.find("lines 8, malformed 0"), std::string::npos) << o.err;
            const std::vector<std::string> rows = splitLines(readFile(dir / "run.csv"));
            // One header row and eight lines. The loop below looks for the number between commas,
            // followed by the valid flag and the verdict, so a reading cannot match inside the raw
            // hex column.
            ASSERT_EQ(rows.size(), 9u) << what;
            for (size_t i = 0; i < shown.size(); ++i) {
                EXPECT_NE(rows[i + 1].find("," + shown[i] + ",1,valid,"), std::string::npos) << rows[i + 1];
            }
        }
    }
}

TEST(RanvaleMonitor, JoinedMidLineItResynchronisesAtTheNextLine)
{
    TempDir dir;
    const std::string raw = testsupport::runProgram(kSim, "--raw --lines 3").out;
    // Twenty of the first line's 37 bytes are dropped. The 17 that remain start with "(m): " and
    // the padding, which is the hex text expected below, and the two whole lines after them are
    // read as usual.
    writeFile(dir / "cut.bin", raw.substr(20));
    ProgramRun o = testsupport::runProgram(kMonitor, "--replay " + dir / "cut.bin" + " --csv " + dir / "c.csv");
    EXPECT_EQ(o.status, 0) << "the tail of a line joined mid-way is no fault: " << o.out;
    EXPECT_EQ(readings(o.out), (std::vector<std::string>{"1.19981", "1.19981"}));
    EXPECT_NE(o.out.find("joined mid-line (17 bytes): 28 6d 29 3a 20 00"), std::string::npos) << o.out;
    const std::vector<std::string> rows = splitLines(readFile(dir / "c.csv"));
    // The header, the joined tail and two valid lines. The tail keeps its raw bytes in the CSV
    // although it has no distance and is not flagged valid.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NE(rows[1].find(",,0,joined," + rawHex(raw.substr(20, 17))), std::string::npos) << rows[1];
}

// What a receiver at `baud` reads from the board's 9600-baud characters, each followed by idle
// line: it starts on a falling edge, samples mid-bit at its own rate, and the terminal drops a
// character whose stop bit reads low (a framing error).
std::string atWrongBaud(const std::string &sent, double baud)
{
    constexpr int kSteps = 64;  // wire samples per board bit
    std::vector<bool> wire;
    for (unsigned char c : sent) {
        // Builds one character as it goes over the wire: a low start bit, eight data bits from the
        // lowest up, then 30 high bits. That is one stop bit and 29 bits of idle line, enough for
        // a receiver at half the speed to finish its character before the next one.
        std::vector<bool> bits = {false};
        for (int i = 0; i < 8; ++i) bits.push_back((c >> i) & 1);
        bits.insert(bits.end(), 30, true);  // stop bit and idle up to the next character
        for (bool b : bits) wire.insert(wire.end(), kSteps, b);
    }
    // At 4800 baud a receiver bit lasts 9600 / 4800 * 64 = 128 samples, so it spans two of the
    // board's bits. At 19200 it is 32 samples, half a bit.
    const double step = protocol::kUartBaud / baud * kSteps;  // wire samples per receiver bit
    std::string got;
    size_t i = 1;
    while (i < wire.size()) {
        // A falling edge is a high sample followed by a low one, which is why the scan starts at
        // index 1.
        if (!(wire[i - 1] && !wire[i])) {
            ++i;
            continue;
        }
        // Gives the wire's level a number of receiver bits after the edge. Past the last sample
        // the line counts as idle, that is high, so a character near the end can still be
        // completed.
        auto at = [&](double bit) {
            const size_t k = i + static_cast<size_t>(bit * step);
            return k < wire.size() ? static_cast<bool>(wire[k]) : true;
        };
        if (at(0.5)) {  // a glitch, not a start bit
            ++i;
            continue;
        }
        unsigned value = 0;
        // Data bit b is sampled in its middle, 1.5 + b bits after the edge: one start bit and half
        // a bit more. The stop bit is sampled at 9.5 in the same way.
        for (int b = 0; b < 8; ++b) value |= (at(1.5 + b) ? 1u : 0u) << b;
        if (at(9.5)) got.push_back(static_cast<char>(value));
        // The scan goes on from the middle of the stop bit and not from its end, so an early start
        // edge of the next character is not missed. This holds for a dropped character too.
        i += static_cast<size_t>(9.5 * step);
    }
    return got;
}

// One input with what the monitor must say about it: the verdicts in order, the findings in order,
// and the exit status. The name serves the failure messages alone.
struct ByteFileCase {
    const char *name;
    std::string contents;  // bare bytes, or a timed capture
    std::vector<std::string> verdicts;
    std::vector<std::string> findings;
    int status;
};

// Writes the timed form: the magic line, a start time, then one row per chunk with its seconds and
// its bytes in hex. The seconds have six decimals, and a chunk may hold part of a line or several.
std::string capture(const std::vector<std::pair<double, std::string>> &rows)
{
    std::string out = std::string(monitor::kCaptureMagic) + "\n# start 1798021503.000000\n";
    for (const auto &[seconds, bytes] : rows) {
        char when[32];
        std::snprintf(when, sizeof when, "%.6f ", seconds);
        out += when + rawHex(bytes) + "\n";
    }
    return out;
}

// The cases are built at run time because their bytes come from runs of the simulation. Three good
// lines, four with the controller input stuck high and four with it stuck low are the raw
// material, and the rest is cut or timed from them.
std::vector<ByteFileCase> byteFileCases()
{
    const std::string good = testsupport::runProgram(kSim, "--raw --lines 3").out;
    const std::string high = testsupport::runProgram(kSim, "--raw --lines 4 --chip absent-high").out;
    const std::string low = testsupport::runProgram(kSim, "--raw --lines 4 --chip absent-low").out;
    const std::string line = good.substr(0, protocol::kLineBytes);
    const std::vector<std::string> valid3(3, "valid");
    // Places n lines at a fixed period from 1.742 s on and can lengthen one pause. paced(1.742, 4,
    // 7, 2) adds 7 s after the second line, giving 1.742, 3.484, 12.226 and 13.968. The default
    // gapAt of 0 never matches, since i + 1 starts at 1.
    auto paced = [&](double period, size_t n, double gapAfter = 0, size_t gapAt = 0) {
        std::vector<std::pair<double, std::string>> rows;
        double t = 1.742;
        for (size_t i = 0; i < n; ++i) {
            rows.push_back({t, line});
            t += period + (i + 1 == gapAt ? gapAfter : 0);
        }
        return capture(rows);
    };
    // Bare inputs carry no times, so the cases on period and silence use timed captures. A period
    // of 1.9 s is about 9 % above 1.742 s and must be reported. In "cut lines" the last part is
    // broken by a wrong byte, 0x7f, which makes it cut where a clean end would leave it.
    return {
        {"clean", good, valid3, {}, 0},
        {"joined mid-line", good.substr(25), {"joined", "valid", "valid"}, {}, 0},
        {"garbage first", "\x12\x34garbage" + good, {"noise", "valid", "valid", "valid"}, {}, 1},
        {"cut lines", line.substr(0, 20) + line + line.substr(0, 30) + "\x7f", {"cut", "valid", "cut"}, {}, 1},
        // The capture ends where its recording stopped: a line under way then was left, not cut.
        {"a capture that ends mid-line", line + line.substr(0, 30), {"valid", "left"}, {}, 0},
        {"read at 4800 baud", atWrongBaud(good, 4800), {"noise", "noise", "noise"}, {"not-lines"}, 1},
        {"read at 19200 baud", atWrongBaud(good, 19200), std::vector<std::string>(4, "noise"), {"not-lines"}, 1},
        {"controller-in high", high, std::vector<std::string>(4, "valid"), {"controller-in-high"}, 1},
        {"controller-in low", low, std::vector<std::string>(4, "valid"), {"controller-in-low"}, 1},
        {"paced at 1.742 s", paced(1.742, 5), std::vector<std::string>(5, "valid"), {}, 0},
        {"paced at 1.9 s", paced(1.9, 5), std::vector<std::string>(5, "valid"), {"period-off"}, 1},
        {"a 7 s silence", paced(1.742, 4, 7, 2), std::vector<std::string>(4, "valid"), {"no-data"}, 1},
    };
}

// The JSON lines of a run, each parsed; a line that is not JSON fails the test.
std::vector<Json> jsonObjects(const std::string &text)
{
    std::vector<Json> out;
    for (const std::string &line : splitLines(text)) {
        // The check is made twice on purpose: EXPECT records the bad line and goes on, and the
        // condition then keeps it from parse, which would throw and hide the rest of the test.
        EXPECT_TRUE(Json::accept(line)) << line;
        if (Json::accept(line)) out.push_back(Json::parse(line));
    }
    return out;
}

// The "verdict" or "finding" values of the JSON lines, in order.
std::vector<std::string> jsonValues(const std::string &json, const std::string &key)
{
    std::vector<std::string> out;
    // Objects without the key are passed over, so the result holds the verdicts of lines alone or
    // the findings of diagnoses alone, and its positions are not those of the JSON lines.
    for (const Json &object : jsonObjects(json))
        if (object.contains(key)) out.push_back(object[key].get<std::string>());
    return out;
}

// The number fields of the valid lines among the JSON lines.
std::vector<std::string> jsonReadings(const std::string &json)
{
    std::vector<std::string> out;
    // The type is looked at first because other objects have no "valid" field, and reading an
    // absent key of a const object is undefined in this library. The "text" field is taken and not
    // "distance", since a number would lose trailing zeros: 2.50000 would come back as 2.5.
    for (const Json &object : jsonObjects(json))
        if (object["type"] == "line" && object["valid"] == true) out.push_back(object["text"].get<std::string>());
    return out;
}

TEST(RanvaleMonitor, ByteFilesGiveTheirVerdictsAndFindings)
{
    TempDir dir;
    for (const ByteFileCase &c : byteFileCases()) {
        // The same file is rewritten for each case under a name with no extension, so the monitor
        // has to tell bare bytes from a timed capture by the contents.
        writeFile(dir / "case", c.contents);
        ProgramRun o = testsupport::runProgram(kMonitor, "--json --replay " + dir / "case");
        EXPECT_EQ(jsonValues(o.out, "verdict"), c.verdicts) << c.name << "\n" << o.out;
        EXPECT_EQ(jsonValues(o.out, "finding"), c.findings) << c.name << "\n" << o.out;
        EXPECT_EQ(o.status, c.status) << c.name;
    }
}

// The end of the input is one rule whatever carries it: a file, a pipe, standard input
// redirected. A line under way that is right so far was left there; a line broken off by a new
// CR LF is cut.
TEST(RanvaleMonitor, TheEndOfInputGivesOneVerdictWhateverCarriesIt)
{
    const std::string line = boardLine("1.19981");
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> verdicts;
        int status;
    };
    // In "ends on a bad start" ten good bytes are followed by X where a space belongs, so the line
    // is already wrong and counts as cut. A lone CR is still the right beginning of a line and
    // counts as left, with status 0.
    const Case cases[] = {
        {"ends mid-line", line + line.substr(0, 30), {"valid", "left"}, 0},
        {"ends on a lone CR", line + "\r", {"valid", "left"}, 0},
        {"ends on a bad start", line + line.substr(0, 10) + "X", {"valid", "cut"}, 1},
        {"a line broken off", line.substr(0, 20) + line, {"cut", "valid"}, 1},
    };
    TempDir dir;
    for (const Case &c : cases) {
        writeFile(dir / "bytes.bin", c.bytes);
        // The same bytes come as a replayed file, through a pipe from cat and as redirected
        // standard input. The last two are live inputs, which is why they turn the period check
        // off.
        for (const std::string &carrier :
             {"'" + kMonitor + "' --json --replay " + dir / "bytes.bin",
              "cat " + dir / "bytes.bin | '" + kMonitor + "' --json --period off -",
              "'" + kMonitor + "' --json --period off - < " + dir / "bytes.bin"}) {
            ProgramRun o = testsupport::runProgram("/bin/sh", "-c \"" + carrier + "\"");
            EXPECT_EQ(jsonValues(o.out, "verdict"), c.verdicts) << c.name << ": " << carrier << "\n" << o.out;
            EXPECT_EQ(o.status, c.status) << c.name << ": " << carrier;
        }
    }
}

// A count of one reads as one, in the view and the findings.
TEST(RanvaleMonitor, ACountOfOneIsSingular)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> shown;
    };
    // The first two rows set one byte against two, the last two one reading against two. Both the
    // view's own text and the finding's closing remark are looked for, as each has its own plural.
    const Case cases[] = {
        {"\x7f", {"noise (1 byte): 7f", "(1 byte without a valid line)"}},
        {"\x7f\x7f", {"noise (2 bytes): 7f 7f", "(2 bytes without a valid line)"}},
        {boardLine("11.2390"), {"11.2390 m", "(the one reading was 11.2390)"}},
        {boardLine("0.00000") + boardLine("0.00000"), {"(every reading (2) was 0.00000)"}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        writeFile(dir / "bytes.bin", c.bytes);
        ProgramRun o = testsupport::runProgram(kMonitor, "--replay " + dir / "bytes.bin");
        for (const std::string &text : c.shown) EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
    }
}

// --- Captures ------------------------------------------------------------------------------------

// A timed capture from 23 December 2026 10:25:03 UTC: four lines 1.742 s apart, the third garbled,
// noise between the last two.
std::string timedCapture()
{
    std::string garbled = boardLine("1.20001");
    // Byte 5 is the space after P1, so the label no longer matches while the line keeps its 37
    // bytes. It is therefore reported whole as a bad label and not as a cut line.
    garbled[5] = 'X';
    const std::vector<std::string> lines = {boardLine("1.19981"), boardLine("1.19992"), garbled,
                                            std::string("\x7f\x7f") + boardLine("1.20010")};
    std::string out = std::string(monitor::kCaptureMagic) + "\n# start 1798021503.000000\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        char when[32];
        // The rows get the times 1.742, 3.484, 5.226 and 6.968. The last one holds two stray bytes
        // and a line in one chunk, so the noise and the reading share a time.
        std::snprintf(when, sizeof when, "%.6f ", 1.742 * (i + 1));
        out += when + rawHex(lines[i]) + "\n";
    }
    return out;
}

TEST(RanvaleMonitor, ReplaysATimedCaptureIntoTheViewCsvAndJson)
{
    TempDir dir;
    writeFile(dir / "run.cap", timedCapture());
    // env sets the time zone for the monitor alone, so the clock times below do not depend on the
    // machine the test runs on.
    ProgramRun o = testsupport::runProgram(
        "/usr/bin/env", "TZ=UTC '" + kMonitor + "' --replay " + dir / "run.cap" + " --csv " + dir / "run.csv");
    EXPECT_EQ(o.status, 1) << "a malformed line is a fault";
    const std::vector<std::string> view = splitLines(o.out);
    ASSERT_EQ(view.size(), 5u) << o.out;
    EXPECT_EQ(view[0], "10:25:04.742  1.19981 m");
    EXPECT_EQ(view[1], "10:25:06.484  1.19992 m  +1.742 s");
    EXPECT_EQ(view[2].substr(0, 44), "10:25:08.226  bad label (37 bytes): 0d 0a 20");
    EXPECT_EQ(view[3], "10:25:09.968  noise (2 bytes): 7f 7f");
    // The interval is 1.742 s and not 3.484 s: it is taken from the garbled line before it, which
    // gave no reading but did arrive. A bad label thus leaves no double gap in the pace.
    EXPECT_EQ(view[4], "10:25:09.968  1.20010 m  +1.742 s");
    // Four lines are the three readings and the one with the bad label. Two malformed items are
    // that line and the two noise bytes, so the counts overlap by one.
    EXPECT_NE(o.err.find("lines 4, malformed 2, interval 1.742 s \u00b1 0.000 s against 1.742 s (+0.0 %)"),
              std::string::npos)
        << o.err;

    const std::vector<std::string> rows = splitLines(readFile(dir / "run.csv"));
    // The header and five items. A row without a reading leaves the distance empty and has 0 as
    // its valid flag, but keeps the raw bytes.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], "host_time,seconds,distance,valid,verdict,raw_hex");
    EXPECT_EQ(rows[1], "2026-12-23T10:25:04.742+00:00,1.742000,1.19981,1,valid," + rawHex(boardLine("1.19981")));
    EXPECT_EQ(rows[3].substr(0, 48), "2026-12-23T10:25:08.226+00:00,5.226000,,0,label,");
    EXPECT_EQ(rows[4], "2026-12-23T10:25:09.968+00:00,6.968000,,0,noise,7f7f");

    ProgramRun json =
        testsupport::runProgram("/usr/bin/env", "TZ=UTC '" + kMonitor + "' --json --replay " + dir / "run.cap");
    const std::vector<Json> objects = jsonObjects(json.out);
    ASSERT_EQ(objects.size(), 6u) << json.out;
    // Parsed objects are compared, so the order of the fields and the spacing do not matter, while
    // an extra or absent field does fail.
    EXPECT_EQ(objects[1], Json::parse(R"({"type":"line","host_time":"2026-12-23T10:25:06.484+00:00","seconds":3.484,
        "valid":true,"verdict":"valid","distance":1.19992,"text":"1.19992","interval":1.742,"raw":")" +
                                      rawHex(boardLine("1.19992")) + "\"}"));
    EXPECT_EQ(objects[5], Json::parse(R"({"type":"summary","lines":4,"readings":3,"malformed":2,"joined":0,
        "diagnoses":0,"interval_mean":1.742,"interval_spread":0.0,"end":"input-ended"})"));
    EXPECT_EQ(json.err, "") << "the JSON form writes nothing else";

    // Host times carry the zone's offset from UTC, half hours and zones west of it too (POSIX
    // zone strings: no time zone database needed).
    for (const auto &[zone, first] :
         {std::pair<const char *, const char *>{"IST-5:30", "2026-12-23T15:55:04.742+05:30"},
          {"NST+3:30", "2026-12-23T06:55:04.742-03:30"}}) {
        // POSIX zone strings count westwards, so IST-5:30 lies east of UTC: 10:25 becomes 15:55
        // with +05:30. NST+3:30 lies west, and the same moment reads 06:55 with -03:30.
        ProgramRun zoned = testsupport::runProgram(
            "/usr/bin/env", std::string("TZ=") + zone + " '" + kMonitor + "' --json --replay " + dir / "run.cap");
        const std::vector<Json> lines = jsonObjects(zoned.out);
        ASSERT_FALSE(lines.empty()) << zone;
        EXPECT_EQ(lines[0]["host_time"], first) << zone;
    }
}

// The board unplugged for 12 s and back at another distance, as --record keeps it: no silence
// is named inside the outage, no interval spans it, the summary holds the board's pace, and the
// summary says why the run ended.
TEST(RanvaleMonitor, AnOutageInACaptureReplaysAsTheLiveRunSawIt)
{
    // Each case names the events in order and the summary fields that matter. Fields of the
    // summary that are not listed are not compared, apart from "gone", which has its own check.
    struct Case {
        const char *name;
        bool reconnect;
        const char *end;  // the end row's reason
        std::vector<std::string> events;
        Json summary;
    };
    const std::string gone = "device gone: /dev/ttyUSB0: hung up";
    const Case cases[] = {
        {"waited for and back",
         true,
         "stopped",
         {gone + "; waiting for it to come back", "device back: /dev/ttyUSB0"},
         {{"lines", 6}, {"interval_mean", 1.742}, {"interval_spread", 0.0}, {"end", "stopped"}}},
        {"gone for good",
         false,
         "device-gone",
         {gone},
         {{"lines", 3}, {"interval_mean", 1.742}, {"interval_spread", 0.0}, {"end", "device-gone"},
          {"gone", "/dev/ttyUSB0: hung up"}}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string rows = std::string(monitor::kCaptureMagic) + "\n# start 1798021503.000000\n" +
                           (c.reconnect ? "# reconnect\n" : "");
        char row[160];
        // The lines come at 1.742, 3.484 and 5.226 s and the device goes at 6 s. Where it returns
        // at 18 s, three more follow at 19, 20.742 and 22.484 s before the end at 24 s. Outside
        // the outage no pause comes near five seconds.
        for (int i = 1; i <= 3; ++i) {
            std::snprintf(row, sizeof row, "%.6f %s\n", 1.742 * i, rawHex(boardLine("1.19981")).c_str());
            rows += row;
        }
        rows += "6.000000 gone /dev/ttyUSB0: hung up\n";
        if (c.reconnect) {
            rows += "18.000000 back /dev/ttyUSB0\n";
            for (int i = 0; i < 3; ++i) {
                std::snprintf(row, sizeof row, "%.6f %s\n", 19 + 1.742 * i, rawHex(boardLine("0.40012")).c_str());
                rows += row;
            }
        }
        rows += std::string(c.reconnect ? "24.000000" : "6.000000") + " end " + c.end + "\n";
        writeFile(dir / "outage.cap", rows);

        ProgramRun o = testsupport::runProgram(kMonitor, "--json --replay " + dir / "outage.cap");
        EXPECT_EQ(o.status, 1) << c.name << ": the device went away";
        EXPECT_EQ(jsonValues(o.out, "finding"), std::vector<std::string>{}) << c.name << ": no silence, no pace fault";
        std::vector<std::string> events, intervals;
        Json summary;
        for (const Json &object : jsonObjects(o.out)) {
            if (object["type"] == "event") events.push_back(object["text"].get<std::string>());
            // The intervals are reduced to "+" and "-" since their presence is the point here: the
            // first line after the return must have none, just like the first line of the run.
            if (object["type"] == "line") intervals.push_back(object.contains("interval") ? "+" : "-");
            if (object["type"] == "summary") summary = object;
        }
        EXPECT_EQ(events, c.events) << c.name;
        const std::vector<std::string> expected = c.reconnect ? std::vector<std::string>{"-", "+", "+", "-", "+", "+"}
                                                              : std::vector<std::string>{"-", "+", "+"};
        EXPECT_EQ(intervals, expected) << c.name << ": no interval across the outage";
        for (const auto &[key, value] : c.summary.items()) EXPECT_EQ(summary[key], value) << c.name << ": " << key;
        // The reason for the loss belongs in the summary when the run ended with the device away.
        // After a return it must not be there, though the status is still 1.
        EXPECT_EQ(summary.contains("gone"), !c.reconnect) << summary;

        ProgramRun view = testsupport::runProgram(kMonitor, "--replay " + dir / "outage.cap");
        EXPECT_NE(view.err.find("interval 1.742 s \u00b1 0.000 s against 1.742 s (+0.0 %)"), std::string::npos)
            << c.name << ": " << view.err;
        // The two truth values are compared, so one line covers both cases: the text must be on
        // standard error when the device stayed away and must not be there when it came back.
        EXPECT_EQ(view.err.find("device gone: /dev/ttyUSB0: hung up\n") != std::string::npos, !c.reconnect)
            << c.name << ": " << view.err;
    }
}

// A run ended by --lines records what it looked at, and its end: the replay stops where it did.
TEST(RanvaleMonitor, ARecordedRunEndedByItsLineCountReplaysToTheSameLines)
{
    TempDir dir;
    // The simulation offers five lines and the monitor takes two, so three are left over. They are
    // what a careless recording would contain too much of.
    ProgramRun live = testsupport::runProgram(
        "/bin/sh", "-c \"'" + kSim + "' --raw --lines 5 | '" + kMonitor + "' --json --period off --lines 2 --record " +
                       dir / "run.cap -\"");
    EXPECT_EQ(live.status, 0) << live.err;
    std::string bytes;
    monitor::ByteCaptureReader reader;
    reader.open(dir / "run.cap");
    monitor::CaptureChunk chunk;
    std::vector<std::string> kinds;
    // The capture is read with the library's own reader. Chunks of bytes are joined, and for
    // another kind the reason of the run's end is noted. Since a pipe has no device to lose, the
    // one such chunk must be the end row.
    while (reader.next(chunk)) {
        if (chunk.kind == monitor::CaptureChunk::Kind::bytes) bytes += chunk.bytes;
        else kinds.push_back(monitor::runEndKey(chunk.end));
    }
    // Two lines are 74 of the 185 bytes that were offered.
    EXPECT_EQ(bytes.size(), 2 * protocol::kLineBytes) << "the bytes after the second line were not looked at";
    EXPECT_EQ(kinds, std::vector<std::string>{"lines"});
    // The replay is not given --lines. It has to stop, and to name "lines" as its reason, on the
    // strength of the recorded end row.
    ProgramRun replay = testsupport::runProgram(kMonitor, "--json --period off --replay " + dir / "run.cap");
    EXPECT_EQ(jsonObjects(replay.out), jsonObjects(live.out));
    EXPECT_EQ(jsonObjects(live.out).back()["end"], "lines");
}

TEST(RanvaleMonitor, LinesDurationAndPaceEndAndTimeTheReplay)
{
    TempDir dir;
    writeFile(dir / "run.cap", timedCapture());
    EXPECT_EQ(readings(testsupport::runProgram(kMonitor, "--lines 2 --replay " + dir / "run.cap").out).size(), 2u);
    // --lines 0 takes every line, until the input ends, as in the programs that run the firmware.
    const size_t all = readings(testsupport::runProgram(kMonitor, "--replay " + dir / "run.cap").out).size();
    EXPECT_GT(all, 2u);
    EXPECT_EQ(readings(testsupport::runProgram(kMonitor, "--lines 0 --replay " + dir / "run.cap").out).size(), all);
    // The lines lie at 1.742, 3.484, 5.226 and 6.968 s, so four seconds of recorded time take in
    // two of them. The duration follows the capture's clock here, as the replay itself is not
    // paced.
    EXPECT_EQ(readings(testsupport::runProgram(kMonitor, "--duration 4 --replay " + dir / "run.cap").out).size(), 2u);

    const auto start = std::chrono::steady_clock::now();
    ProgramRun paced = testsupport::runProgram(kMonitor, "--pace --lines 2 --replay " + dir / "run.cap");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(paced.status, 0);
    // With --pace the rows are held back to their recorded times, and the second line is at 2 *
    // 1.742 s. There is no upper bound because a loaded machine may take longer.
    EXPECT_GE(took, 3.484) << "the second line was recorded 3.484 s in";
}

TEST(RanvaleMonitor, DrawsThePlotAsPngOrSvg)
{
    TempDir dir;
    writeFile(dir / "run.cap", timedCapture());
    ProgramRun o = testsupport::runProgram(
        kMonitor, "--replay " + dir / "run.cap" + " --plot " + dir / "run.png --csv " + dir / "run.csv");
    // The status comes from the garbled line in the capture and not from the drawing, which must
    // be made all the same.
    EXPECT_EQ(o.status, 1);
    const std::string png = readFile(dir / "run.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The 8-byte PNG signature is followed by the header chunk's length and type, so width and
    // height start at byte 16, high byte first: 0x0384 = 900 and 0x01a4 = 420. The size check
    // above keeps substr within the data.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x03\x84\0\0\x01\xa4", 8)) << "900 by 420";
    // The picture must be under its final name with no partly written file left beside it.
    EXPECT_FALSE(exists(dir / "run.png.part"));

    ASSERT_EQ(testsupport::runProgram(kMonitor, "--replay " + dir / "run.cap" + " --plot " + dir / "run.svg").status,
              1);
    EXPECT_NE(readFile(dir / "run.svg").find("<svg"), std::string::npos);
}

// The pixels of a PNG the monitor drew, as 0xRRGGBB.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    // Pixels are stored row after row, so a position is y * width + x. There is no bounds check;
    // callers first make sure that the picture was read and has the expected size.
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

Picture readPng(const std::string &path)
{
    Picture picture;
    cairo_surface_t *surface = cairo_image_surface_create_from_png(path.c_str());
    // A file that cannot be read leaves the picture at 0 by 0, which the caller's check of the
    // width turns into a test failure. The surface is destroyed in either case, as cairo returns
    // an object even for an error.
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        picture.width = cairo_image_surface_get_width(surface);
        picture.height = cairo_image_surface_get_height(surface);
        // Rows may be padded, so a row is found by the stride in bytes and not by the width. The
        // mask drops the top byte, which holds alpha or nothing of use.
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char *data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < picture.height; ++y) {
            const auto *row = reinterpret_cast<const uint32_t *>(data + y * stride);
            for (int x = 0; x < picture.width; ++x) picture.pixels.push_back(row[x] & 0xffffff);
        }
    }
    cairo_surface_destroy(surface);
    return picture;
}

// The board at 1.2 m, unplugged for 12 s, back at 0.4 m: the trace stops where the data stopped
// and starts again where it came back, the span between shaded and its edges marked. The same
// lines without the events join straight across.
TEST(RanvaleMonitor, ThePlotBreaksTheTraceAtAnOutageAndMarksGoneAndBack)
{
    auto blue = [](uint32_t c) { return (c & 0xff) > 150 && (c >> 16) < 90 && ((c >> 8) & 0xff) < 130; };
    // 0x10101 times v is the colour with v in all three channels, so the remainder is 0 exactly
    // for greys. The range from 0xe6 to 0xf2 leaves out white and darker greys.
    auto shade = [](uint32_t c) { return c % 0x10101 == 0 && (c & 0xff) >= 0xe6 && (c & 0xff) <= 0xf2; };  // light grey
    // The edge colours are told apart by their strong channels: much red with almost no green
    // marks the loss, much green with almost no red marks the return. The bounds are loose so that
    // smoothed pixels still count.
    auto goneEdge = [](uint32_t c) { return (c >> 16) > 110 && ((c >> 8) & 0xff) < 40 && (c & 0xff) > 90; };
    auto backEdge = [](uint32_t c) { return (c >> 16) < 40 && ((c >> 8) & 0xff) > 100 && (c & 0xff) < 110; };
    TempDir dir;
    for (bool events : {true, false}) {
        std::string rows = std::string(monitor::kCaptureMagic) + "\n# start 1798021503.000000\n# reconnect\n";
        char row[160];
        // Six lines end at 10.452 s, and seven more run from 24.1 to 34.552 s. Without the event
        // rows the pause of 13.648 s is a silence, which is why both variants end with status 1.
        for (int i = 1; i <= 6; ++i) {
            std::snprintf(row, sizeof row, "%.6f %s\n", 1.742 * i, rawHex(boardLine("1.19981")).c_str());
            rows += row;
        }
        if (events) rows += "11.300000 gone /dev/ttyUSB0: hung up\n23.300000 back /dev/ttyUSB0\n";
        for (int i = 0; i < 7; ++i) {
            std::snprintf(row, sizeof row, "%.6f %s\n", 24.1 + 1.742 * i, rawHex(boardLine("0.40012")).c_str());
            rows += row;
        }
        writeFile(dir / "outage.cap", rows);
        ProgramRun o = testsupport::runProgram(kMonitor, "--replay " + dir / "outage.cap --plot " + dir / "run.png");
        EXPECT_EQ(o.status, 1) << "the device went away, or without the events, a silence: " << o.err;
        const Picture png = readPng(dir / "run.png");
        ASSERT_EQ(png.width, 900);

        // Columns of the plot area (below the legend), left to right: where the trace is, where
        // the span is shaded, where its edges stand.
        std::vector<int> traced, shaded, goneAt, backAt;
        // The columns and rows scanned stay inside the axes and below the legend, whose samples
        // have the same colours as the trace and would otherwise count as data.
        for (int x = 72; x < 874; ++x) {
            bool t = false, sh = false, g = false, b = false;
            for (int y = 60; y < 360; ++y) {
                t |= blue(png.at(x, y));
                sh |= shade(png.at(x, y));
                g |= goneEdge(png.at(x, y));
                b |= backEdge(png.at(x, y));
            }
            if (t) traced.push_back(x);
            if (sh) shaded.push_back(x);
            if (g) goneAt.push_back(x);
            if (b) backAt.push_back(x);
        }
        ASSERT_FALSE(traced.empty());
        int widest = 0, gapFrom = 0;  // the widest run of columns without the trace, inside it
        // Compares neighbouring columns that carry the trace. Columns next to each other differ by
        // 1, so a difference of 3 or more is a visible break, and gapFrom remembers where the
        // widest one begins.
        for (size_t i = 1; i < traced.size(); ++i) {
            if (traced[i] - traced[i - 1] > widest) {
                widest = traced[i] - traced[i - 1];
                gapFrom = traced[i - 1];
            }
        }
        // This is the control: the same readings without the events must give an unbroken trace
        // with no shading and no edges, so the break seen in the other variant comes from the
        // events and not from the long pause.
        if (!events) {
            EXPECT_LT(widest, 3) << "without the events the lines are one trace";
            EXPECT_TRUE(shaded.empty() && goneAt.empty() && backAt.empty());
            continue;
        }
        // 12 s of a 35 s axis on about 800 columns: some 270 columns without the trace.
        EXPECT_GT(widest, 200) << "the trace breaks at the outage";
        // The lists must have entries before front() and back() are called on them, which is
        // undefined for an empty vector.
        ASSERT_FALSE(shaded.empty() || goneAt.empty() || backAt.empty());
        EXPECT_GT(goneAt.front(), gapFrom) << "gone after the last reading before";
        EXPECT_LT(backAt.back(), gapFrom + widest) << "back before the first reading after";
        EXPECT_LT(goneAt.back(), backAt.front());
        EXPECT_GT(shaded.size(), 200u) << "the span between is shaded";
        // One column of leeway on both sides allows for an edge line that covers the shading's
        // outermost column.
        EXPECT_GE(shaded.front(), goneAt.front() - 1);
        EXPECT_LE(shaded.back(), backAt.back() + 1);
    }
}

// --- Bad input ------------------------------------------------------------------------------------

TEST(RanvaleMonitor, BadInputGetsOneLineNamingItExit2AndNothingWritten)
{
    // Sets up the input files first, then runs the table of bad commands. The files are made once
    // and shared, so a run that changed one would upset later cases; the size of bare.bin is
    // checked at the end for that reason.
    TempDir dir;
    writeFile(dir / "bare.bin", boardLine("1.19981"));
    const size_t bareSize = boardLine("1.19981").size();
    // The last row has three hex digits. It is the fourth line of the file, after the magic, the
    // start and a good row, and that number has to appear in the message.
    writeFile(dir / "bad.cap", std::string(monitor::kCaptureMagic) + "\n# start 0\n1.0 0d0a\n2.0 0d0\n");
    // Times a capture may not carry: only plain decimals, within 1e9 s, and a start within 9999.
    for (const char *time : {"nan", "inf", "0x10", "1e300", "-1", "1e3"}) {
        // The bad time is put on the fourth line after a good row, so the message must count the
        // header lines and not just the rows.
        writeFile(dir / ("time_" + std::string(time) + ".cap"),
                  std::string(monitor::kCaptureMagic) + "\n# start 0\n1.0 0d0a\n" + time + " 0d0a\n");
    }
    writeFile(dir / "start.cap", std::string(monitor::kCaptureMagic) + "\n# start 1e300\n1.0 0d0a\n");
    writeFile(dir / "late_start.cap", std::string(monitor::kCaptureMagic) + "\n1.0 0d0a\n# start 5\n");
    // Events out of their order, or not events at all.
    const std::pair<const char *, const char *> events[] = {
        {"back_first", "1.0 back /dev/ttyUSB0\n"},
        {"gone_twice", "1.0 gone /dev/ttyUSB0: hung up\n2.0 gone /dev/ttyUSB0: hung up\n"},
        {"bytes_while_gone", "1.0 gone /dev/ttyUSB0: hung up\n2.0 0d0a\n"},
        {"after_end", "1.0 end stopped\n2.0 0d0a\n"},
        {"end_unknown", "1.0 end tired\n"},
        {"bad_escape", "1.0 gone /dev/tty\\q\n"},
        {"no_text", "1.0 gone\n"},
        {"not_an_event", "1.0 lost /dev/ttyUSB0\n"},
        {"late_reconnect", "1.0 0d0a\n# reconnect\n"},
    };
    for (const auto &[name, rows] : events)
        writeFile(dir / (std::string(name) + ".cap"), std::string(monitor::kCaptureMagic) + "\n# start 0\n" + rows);
    mkdir((dir / "subdir").c_str(), 0755);
    // A directory whose name ends in .png passes the check of the extension, so the refusal has to
    // come from trying the file.
    mkdir((dir / "dir.png").c_str(), 0755);
    struct Case {
        std::string args;
        std::string named;
    };
    // The second field is the beginning of the message after the program's name, and some stop
    // short of the full wording. Rows whose arguments end in "-" read standard input, which is
    // empty here, so a run accepted by mistake would end at once.
    const Case cases[] = {
        {"/dev/ttyRanvaleNone", "/dev/ttyRanvaleNone: no such device"},
        {dir / "bare.bin", dir / "bare.bin: not a serial device"},
        {"/dev/null", "/dev/null: not a serial device"},
        {dir / "subdir", dir / "subdir: not a serial device"},
        {"--replay " + dir / "none.cap", "--replay " + dir / "none.cap: No such file or directory"},
        {"--replay " + dir / "subdir", "--replay " + dir / "subdir: Is a directory"},
        {"--replay " + dir / "bad.cap", "--replay " + dir / "bad.cap:4: odd number of hex digits"},
        {"--pace --replay " + dir / "bare.bin", "--pace " + dir / "bare.bin: bare bytes carry no times"},
        {"--replay /dev/zero", "--replay /dev/zero: a device, not a capture file"},
        {"--replay " + dir / "time_nan.cap", "--replay " + dir / "time_nan.cap:4: expected seconds (a plain number"},
        {"--replay " + dir / "time_inf.cap", "--replay " + dir / "time_inf.cap:4: expected seconds"},
        {"--replay " + dir / "time_0x10.cap", "--replay " + dir / "time_0x10.cap:4: expected seconds"},
        {"--replay " + dir / "time_1e300.cap", "--replay " + dir / "time_1e300.cap:4: expected seconds"},
        {"--replay " + dir / "time_-1.cap", "--replay " + dir / "time_-1.cap:4: expected seconds"},
        {"--replay " + dir / "time_1e3.cap", "--replay " + dir / "time_1e3.cap:4: expected seconds"},
        {"--replay " + dir / "start.cap", "--replay " + dir / "start.cap:2: start time is not a plain number"},
        {"--replay " + dir / "late_start.cap", "--replay " + dir / "late_start.cap:3: the start time comes after"},
        {"--replay " + dir / "back_first.cap", "--replay " + dir / "back_first.cap:3: 'back' without a 'gone'"},
        {"--replay " + dir / "gone_twice.cap", "--replay " + dir / "gone_twice.cap:4: 'gone' while the device is gone"},
        {"--replay " + dir / "bytes_while_gone.cap", "--replay " + dir / "bytes_while_gone.cap:4: bytes while the"},
        {"--replay " + dir / "after_end.cap", "--replay " + dir / "after_end.cap:4: a row after the end row"},
        {"--replay " + dir / "end_unknown.cap", "--replay " + dir / "end_unknown.cap:3: 'end' without its reason"},
        {"--replay " + dir / "bad_escape.cap", "--replay " + dir / "bad_escape.cap:3: a backslash in the event's"},
        {"--replay " + dir / "no_text.cap", "--replay " + dir / "no_text.cap:3: 'gone' without its text"},
        {"--replay " + dir / "not_an_event.cap", "--replay " + dir / "not_an_event.cap:3: not an event"},
        {"--replay " + dir / "late_reconnect.cap", "--replay " + dir / "late_reconnect.cap:4: '# reconnect' comes"},
        {"--replay " + dir / "bare.bin --csv " + dir / "subdir", "--csv " + dir / "subdir: Is a directory"},
        {"--replay " + dir / "bare.bin --record " + dir / "subdir", "--record " + dir / "subdir: Is a directory"},
        {"--replay " + dir / "bare.bin --record " + dir / "none/x.cap", "--record " + dir / "none/x.cap: No such file"},
        {"--replay " + dir / "bare.bin --plot " + dir / "dir.png", "--plot " + dir / "dir.png: Is a directory"},
        {"--replay " + dir / "bare.bin --plot " + dir / "none/x.png", "--plot " + dir / "none/x.png: No such file"},
        {"--plot x.jpg -", "--plot: 'x.jpg' does not end in .png or .svg"},
        {"--lines 1000000001 -", "--lines: '1000000001' is not a line count from 0 (until stopped) to 1000000000"},
        {"--period fast -", "--period: 'fast' is not seconds above 0, at most 1e9, or off"},
        {"--spike -1 -", "--spike: '-1' is not metres above 0, at most 1000, or off"},
        {"--duration", "--duration: missing value"},
        {"--bogus -", "--bogus: unknown option (see --help)"},
        {"--json=1 -", "--json: takes no value"},
        {"--list=yes", "--list: takes no value"},
        {"", "no input"},
        {"- /dev/ttyS0", "one port only"},
        // -b/--baud: a standard rate, for a serial device.
        {"--baud 12345 /dev/ttyS0", "--baud: '12345' is not a standard rate (50, 75, 110,"},
        {"-b 0 /dev/ttyS0", "--baud: '0' is not a standard rate"},
        {"-b 4000001 /dev/ttyS0", "--baud: '4000001' is not a standard rate"},
        {"-b 9600 -", "--baud goes with a serial device PORT"},
        {"--baud 9600 --replay " + dir / "bare.bin", "--baud goes with a serial device PORT"},
        {"--baud 9600 tcp:127.0.0.1:1", "--baud goes with a serial device PORT"},
        {"--baud 9600 /dev/ttyRanvaleNone", "/dev/ttyRanvaleNone: no such device"},
        {"-b", "-b: missing value"},
        {"--pace -", "--pace goes with --replay"},
        {"--reconnect -", "--reconnect goes with a serial PORT"},
        {"--csv '' -", "--csv: '' is not a file name"},
        {"--replay ''", "--replay: '' is not a file name"},
        // Two outputs on one file would interleave; a record over the replayed file would lose it.
        {"--csv " + dir / "same.csv" + " --record " + dir / "same.csv" + " -",
         "--record: '" + dir / "same.csv" + "' is --csv's file too"},
        {"--csv " + dir / "same.csv" + " --record " + dir / "subdir/../same.csv" + " -",
         "--record: '" + dir / "subdir/../same.csv" + "' is --csv's file too"},
        {"--replay " + dir / "bare.bin" + " --record " + dir / "bare.bin",
         "--record: '" + dir / "bare.bin" + "' is --replay's file too"},
    };
    for (const Case &c : cases) {
        // Every run also names output files: none may be left behind by a run that never started.
        const std::string out = dir / "out.csv", rec = dir / "out.rec", pic = dir / "out.png";
        // The case's own arguments come after the three output options. A case with its own --csv,
        // --record or --plot therefore gives that option twice, and the message must name the
        // value given last.
        ProgramRun o = testsupport::runProgram(
            kMonitor, "--csv " + out + " --record " + rec + " --plot " + pic + " " + c.args + " </dev/null");
        EXPECT_EQ(o.status, 2) << c.args << ": " << o.err;
        EXPECT_EQ(o.err.rfind("ranvale_monitor: " + c.named, 0), 0u) << c.args << ": " << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
        EXPECT_FALSE(exists(out) || exists(rec) || exists(pic)) << c.args << " left a file behind";
        // Removing the files after the check keeps one failing case from making the following ones
        // fail as well.
        std::remove(out.c_str());
        std::remove(rec.c_str());
        std::remove(pic.c_str());
        EXPECT_FALSE(exists(dir / "same.csv")) << c.args;
    }
    EXPECT_EQ(readFile(dir / "bare.bin").size(), bareSize) << "the replayed file is left as it was";
}

// A line under way when the monitor's own --duration ends the run was left, not cut: no fault.
TEST(RanvaleMonitor, ADurationThatEndsMidLineLeavesTheLineUnderWayWithoutAFault)
{
    TempDir dir;
    AdapterPair adapter(dir);
    Background monitor(kMonitor + " --json --period off --duration 3 " + adapter.port(), dir / "out", dir / "err");
    // The bytes are sent once the monitor has the port open, so none can go astray before it
    // listens. The later tests with an adapter wait in the same way.
    ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), adapter.port()); }));
    // One whole line and the first 20 bytes of another, which is never finished. Nothing more
    // comes until the three seconds are over, so the monitor ends with that line under way.
    adapter.send(boardLine("1.19981") + boardLine("1.20100").substr(0, 20));
    EXPECT_EQ(monitor.wait(10), 0) << readFile(dir / "out");
    EXPECT_EQ(jsonValues(readFile(dir / "out"), "verdict"), (std::vector<std::string>{"valid", "left"}));
}

TEST(RanvaleMonitor, AnOutputThatCannotBeWrittenIsAFault)
{
    TempDir dir;
    writeFile(dir / "run.cap", timedCapture());
    // Linux accepts the opening of /dev/full and fails the writes with "No space left on device",
    // so the error shows up during the run and the status is 1, not the 2 of a refused option. The
    // garbled line in the capture would give 1 as well, so the message is what proves the point.
    ProgramRun csv = testsupport::runProgram(kMonitor, "--replay " + dir / "run.cap" + " --csv /dev/full");
    EXPECT_EQ(csv.status, 1);
    EXPECT_EQ(csv.err.rfind("ranvale_monitor: --csv /dev/full: No space left on device", 0), 0u) << csv.err;
    // One line is read here, and it is a good one, so status 1 can come from the lost output
    // alone.
    ProgramRun out = testsupport::runProgram(kMonitor, "--lines 1 --replay " + dir / "run.cap" + " >/dev/full");
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("standard output: No space left on device"), std::string::npos) << out.err;
}

// --- A USB adapter, as a socat pty pair ---------------------------------------------------------

TEST(RanvaleMonitor, APortInUseIsRefusedEitherWayWithPythonSerial)
{
    TempDir dir;
    AdapterPair adapter(dir);

    // The monitor holds the port: a second monitor and an exclusive python3-serial are refused.
    Background first(kMonitor + " --period off " + adapter.port(), dir / "first.out", dir / "first.err");
    ASSERT_TRUE(waitFor([&] { return holdsOpen(first.pid(), adapter.port()); }));
    ProgramRun second = testsupport::runProgram(kMonitor, adapter.port());
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "ranvale_monitor: " + adapter.port() + ": in use by another program (locked)\n");
    ProgramRun python = testsupport::runProgram(
        "/usr/bin/python3", "-c \"import serial; serial.Serial('" + adapter.port() + "', 9600, exclusive=True)\"");
    EXPECT_NE(python.status, 0);
    EXPECT_NE(python.err.find("Could not exclusively lock port"), std::string::npos) << python.err;
    // The first monitor must have let go of the port before python3-serial asks for it, and stop()
    // returns after the process has ended.
    first.stop();

    // python3-serial holds it: the monitor is refused.
    Background holder("/usr/bin/python3 -c \"import serial, time; s = serial.Serial('" + adapter.port() +
                          "', 9600, exclusive=True); print('open', flush=True); time.sleep(30)\"",
                      dir / "py.out", dir / "py.err");
    // The script prints "open" after the port is locked and flushes at once, so this text shows
    // that the lock is held. The script then sleeps and is killed when holder goes out of scope.
    ASSERT_TRUE(waitFor([&] { return readFile(dir / "py.out") == "open\n"; })) << readFile(dir / "py.err");
    ProgramRun refused = testsupport::runProgram(kMonitor, adapter.port() + " --csv " + dir / "refused.csv");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "ranvale_monitor: " + adapter.port() + ": in use by another program (locked)\n");
    // The refusal must come before the output file is created, or an earlier recording under that
    // name would be lost to a run that never started.
    EXPECT_FALSE(exists(dir / "refused.csv"));
}

// -b/--baud as serial terminals take it: the port is set to the rate asked for (read back through
// the pseudo-terminal's other end, which sees the settings of the end the monitor holds), 8N1 and
// raw all the same; a pseudo-terminal carries the bytes whatever the rate.
TEST(RanvaleMonitor, OpensThePortAtTheBaudRateAskedFor)
{
    struct Case {
        const char *args;
        speed_t speed;
    };
    const Case cases[] = {
        {"", B9600}, {"--baud 115200", B115200}, {"-b 19200", B19200}, {"-b 1500000", B1500000}, {"--baud=50", B50},
    };
    for (const Case &c : cases) {
        TempDir dir;
        // The pair is made directly and without socat, so the test holds the master side and can
        // read the settings of the other one from it. grantpt and unlockpt have to come first: the
        // other side cannot be opened until then.
        const int board = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(board, 0);
        ASSERT_EQ(grantpt(board), 0);
        ASSERT_EQ(unlockpt(board), 0);
        const std::string port = ptsname(board);
        Background monitor(kMonitor + " --json --period off " + c.args + " " + port, dir / "out", dir / "err");
        ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), port); })) << c.args;
        const std::string line = boardLine("1.19981");
        ASSERT_EQ(write(board, line.data(), line.size()), ssize_t(line.size()));
        // A line read is a port set up: its settings are all in place by then.
        ASSERT_TRUE(waitFor([&] { return jsonReadings(readFile(dir / "out")).size() == 1; })) << c.args;
        termios t{};
        ASSERT_EQ(tcgetattr(board, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.args;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.args;
        // The mask picks out the character size, parity and stop bit flags. CS8 alone among them
        // means eight data bits, no parity and one stop bit.
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8)) << c.args << ": 8N1";
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << c.args << ": raw";
        // The monitor is stopped before the master is closed. The other way round it would see the
        // device go away, and the end reason checked below would not be "stopped".
        monitor.stop();
        close(board);
        const std::vector<Json> objects = jsonObjects(readFile(dir / "out"));
        ASSERT_FALSE(objects.empty());
        EXPECT_EQ(objects.back()["end"], "stopped") << c.args;
    }
}

TEST(RanvaleMonitor, AnAdapterPulledMidRunLeavesEveryLineReceivedInTheCsv)
{
    TempDir dir;
    AdapterPair adapter(dir);
    Background monitor(kMonitor + " --period off " + adapter.port() + " --csv " + dir / "run.csv", dir / "out",
                       dir / "err");
    ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), adapter.port()); }));
    adapter.send(boardLine("1.19981") + boardLine("2.50000") + boardLine("0.51449"));
    // The rows are counted while the monitor is still running, so they must be on disk before it
    // ends. A pulled adapter could otherwise cost the lines still in a buffer.
    ASSERT_TRUE(waitFor([&] { return csvRows(dir / "run.csv") == 3; })) << "each row is flushed as it comes";
    // The pull must come after the monitor has taken the cut line's bytes, or they are lost in the
    // cable: they show in nothing it writes, so wait on what it has read (it reads nothing else now).
    const long long before = bytesRead(monitor.pid());
    adapter.send(boardLine("0.51449").substr(0, 15));
    ASSERT_TRUE(waitFor([&] { return bytesRead(monitor.pid()) >= before + 15; })) << "the monitor read no more";
    adapter.unplug();

    EXPECT_EQ(monitor.wait(5), 1) << "a device that went away is a fault";
    EXPECT_NE(readFile(dir / "err").find("ranvale_monitor: device gone: " + adapter.port() + ": "), std::string::npos)
        << readFile(dir / "err");
    EXPECT_EQ(readings(readFile(dir / "out")), (std::vector<std::string>{"1.19981", "2.50000", "0.51449"}));
    const std::vector<std::string> rows = splitLines(readFile(dir / "run.csv"));
    // The header, three readings and the cut line. Its 15 bytes broke off through the loss of the
    // device, and they are reported as cut, in contrast to the end of an input or a duration,
    // where they would be left.
    ASSERT_EQ(rows.size(), 5u) << readFile(dir / "run.csv");
    EXPECT_NE(rows[3].find(",0.51449,1,valid,"), std::string::npos);
    EXPECT_NE(rows[4].find(",,0,cut," + rawHex(boardLine("0.51449").substr(0, 15))), std::string::npos)
        << "the line the pull cut is kept: " << rows[4];
}

// A device's name is not always UTF-8: the JSON stays valid, other bytes become U+FFFD.
TEST(RanvaleMonitor, JsonNamesADeviceWhateverBytesItsNameHas)
{
    struct Case {
        std::string name, shown;
    };
    // The first name is valid UTF-8 and must come out unchanged. In the second, the lone byte 0xfc
    // is not, and the three bytes EF BF BD that replace it are U+FFFD.
    const Case cases[] = {{"M\xc3\xbcn", "M\xc3\xbcn"}, {"M\xfcn", "M\xef\xbf\xbdn"}};
    for (const Case &c : cases) {
        TempDir dir;
        AdapterPair adapter(dir, c.name);
        Background monitor(kMonitor + " --json --period off '" + adapter.port() + "' --record " + dir / "run.cap",
                           dir / "out", dir / "err");
        ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), adapter.port()); }));
        adapter.send(boardLine("1.19981"));
        ASSERT_TRUE(waitFor([&] { return !readFile(dir / "out").empty(); }));
        adapter.unplug();
        EXPECT_EQ(monitor.wait(5), 1);
        const std::vector<Json> objects = jsonObjects(readFile(dir / "out"));
        // One line, the loss of the device and the summary. With this count fixed, the checks
        // below can use positions.
        ASSERT_EQ(objects.size(), 3u) << readFile(dir / "out");
        EXPECT_EQ(objects[1]["event"], "gone") << objects[1];
        EXPECT_EQ(objects[1]["text"].get<std::string>().rfind("device gone: " + dir / c.shown + ": ", 0), 0u)
            << objects[1];
        // The summary says why the run ended; the capture keeps the name, whatever its bytes.
        EXPECT_EQ(objects[2]["end"], "device-gone") << objects[2];
        EXPECT_EQ(objects[2]["gone"].get<std::string>().rfind(dir / c.shown + ": ", 0), 0u) << objects[2];
        ProgramRun replay = testsupport::runProgram(kMonitor, "--json --period off --replay " + dir / "run.cap");
        EXPECT_EQ(replay.status, 1);
        // Parsed objects are compared, so times, event text and the replaced character must all
        // come out of the replay as they did live.
        EXPECT_EQ(jsonObjects(replay.out), objects);
    }
}

TEST(RanvaleMonitor, ReconnectPicksUpWhenTheAdapterComesBack)
{
    TempDir dir;
    AdapterPair adapter(dir);
    // The limit of four lines counts across the outage: two come before it and two after, and the
    // fourth ends the run without a signal.
    Background monitor(kMonitor + " --period off --reconnect --lines 4 " + adapter.port() + " --csv " +
                           dir / "run.csv --record " + dir / "run.cap",
                       dir / "out", dir / "err");
    ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), adapter.port()); }));
    adapter.send(boardLine("1.19981") + boardLine("1.20100"));
    ASSERT_TRUE(waitFor([&] { return csvRows(dir / "run.csv") == 2; }));
    adapter.unplug();
    // The loss must have been noticed before the adapter is put back. Otherwise the check for an
    // open port might still see the old connection, and the event would not be sure to appear.
    ASSERT_TRUE(waitFor([&] { return readFile(dir / "out").find("device gone") != std::string::npos; }));

    adapter.plug();  // a new pty behind the same name, as a replugged adapter gets the same device node
    ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), adapter.port()); })) << readFile(dir / "out");
    adapter.send(boardLine("1.30000") + boardLine("1.40000"));
    EXPECT_EQ(monitor.wait(5), 1) << "it came back, but it went away: still a fault";

    const std::string out = readFile(dir / "out");
    EXPECT_NE(out.find("device gone: " + adapter.port() + ": "), std::string::npos) << out;
    EXPECT_NE(out.find("; waiting for it to come back"), std::string::npos) << out;
    EXPECT_NE(out.find("device back: " + adapter.port()), std::string::npos) << out;
    const std::vector<std::string> expected = {"1.19981", "1.20100", "1.30000", "1.40000"};
    EXPECT_EQ(readings(out), expected);
    EXPECT_EQ(csvRows(dir / "run.csv"), 4u);

    // What was recorded replays to what the live run gave: the readings, the events, the
    // intervals (none across the outage) and the summary.
    ProgramRun replay = testsupport::runProgram(kMonitor, "--period off --replay " + dir / "run.cap");
    EXPECT_EQ(replay.status, 1);
    // The whole text is compared, clock times included, since the capture holds the start time and
    // the offsets. Both runs use the machine's own time zone.
    EXPECT_EQ(replay.out, out);
    EXPECT_EQ(replay.err, readFile(dir / "err"));
}

TEST(RanvaleMonitor, SilenceOnALivePortIsNamedAfterFiveSeconds)
{
    TempDir dir;
    AdapterPair adapter(dir);
    // Six seconds leave one second after the limit of five. That is enough for the finding to
    // appear once and too little for a second one.
    ProgramRun o = testsupport::runProgram(kMonitor, "--duration 6 " + adapter.port());
    EXPECT_EQ(o.status, 1);
    const std::vector<std::string> view = splitLines(o.out);
    ASSERT_EQ(view.size(), 1u) << o.out;
    const std::string named = "  ! no data: check the port, the TX wire and that the board runs (nothing for 5.";
    // The first 12 characters are the clock time, HH:MM:SS.mmm, and are skipped. The expected text
    // stops after "5." so that a delay of some tenths does not matter.
    EXPECT_EQ(view[0].substr(12, named.size()), named) << "named once, after 5 s and before the run's end at 6 s";
}

TEST(RanvaleMonitor, LinesAtTheWrongPaceOnALivePortNameTheClock)
{
    TempDir dir;
    AdapterPair adapter(dir);
    Background monitor(kMonitor + " --period 0.3 --lines 4 " + adapter.port(), dir / "out", dir / "err");
    ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), adapter.port()); }));
    // Four lines give three intervals, from which the median is taken. The fourth also reaches the
    // --lines limit, so the monitor ends by itself, and the last pause here is not part of the
    // measurement.
    for (int i = 0; i < 4; ++i) {
        adapter.send(boardLine("1.19981"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // two thirds slower than the 0.3 s asked for
    }
    EXPECT_EQ(monitor.wait(5), 1);
    const std::string out = readFile(dir / "out");
    // The lines come about 0.5 s apart; the host's scheduling moves each by a few milliseconds.
    const std::string named = "  ! pass period off: check the MCU clock (median interval ";
    const size_t at = out.find(named);
    ASSERT_NE(at, std::string::npos) << out;
    // stod reads the number that starts right after the text and stops at the first character that
    // does not belong to it, so the rest of the message needs no parsing.
    const double median = std::stod(out.substr(at + named.size()));
    EXPECT_GT(median, 0.45) << out;
    EXPECT_LT(median, 0.6) << out;
    EXPECT_EQ(readings(out).size(), 4u);
}

TEST(RanvaleMonitor, CtrlCEndsTheRunCleanlyWithItsPlot)
{
    TempDir dir;
    AdapterPair adapter(dir);
    Background monitor(kMonitor + " --period off " + adapter.port() + " --plot " + dir / "run.svg", dir / "out",
                       dir / "err");
    ASSERT_TRUE(waitFor([&] { return holdsOpen(monitor.pid(), adapter.port()); }));
    adapter.send(boardLine("1.19981") + boardLine("1.20100"));
    // Both readings must be out before the signal is sent, so the plot has data and the summary's
    // count of 2 is certain.
    ASSERT_TRUE(waitFor([&] { return readings(readFile(dir / "out")).size() == 2; }));
    kill(monitor.pid(), SIGINT);
    // Stopping by hand is a normal end: the status is 0, and the plot and the summary are still
    // written after the signal.
    EXPECT_EQ(monitor.wait(5), 0) << readFile(dir / "err");
    EXPECT_NE(readFile(dir / "run.svg").find("<svg"), std::string::npos);
    EXPECT_NE(readFile(dir / "err").find("ranvale_monitor: lines 2, malformed 0"), std::string::npos);
}

// --- The emulated board on its serial port ---------------------------------------------------------

// ranvale_emu with UART0 on a pseudo-terminal (or TCP port `tcpPort`, 0 for a free one, when
// `tcp`) at `pace` times the board's speed, held at reset until a client opens it: the first
// client gets every line from the first, however late the host lets it start. `lines` may exceed
// what the monitor reads, so that the board is still running when the monitor has what it needs.
class EmulatedBoard {
public:
    // Starts the emulator and returns once its port can be used, so that port() is complete from
    // the start. The files it uses have fixed names inside dir, which means that two boards need
    // two folders.
    EmulatedBoard(const TempDir &dir, const std::string &args, double pace, int lines, bool tcp = false,
                  int tcpPort = 0)
        : link_(dir / "emu_board"), out_(dir / "emu.out"), err_(dir / "emu.err")
    {
        char paceText[32];
        std::snprintf(paceText, sizeof paceText, "%g", pace);
        const std::string serial =
            tcp ? "--serial tcp:" + std::to_string(tcpPort) : "--serial pty --serial-link " + link_;
        emu_ = std::make_unique<Background>(kEmu + " " + serial + " --serial-wait --pace " + paceText + " --lines " +
                                                std::to_string(lines) + " " + args,
                                            out_, err_);
        if (!tcp) {
            // For a pseudo-terminal the link's appearance is the sign that the port is ready, and
            // the link's name is all the monitor needs.
            EXPECT_TRUE(waitFor([&] { return exists(link_); })) << readFile(err_);
            port_ = link_;
            return;
        }
        const std::string marker = "UART0 on tcp ";
        // For TCP the port number is not known beforehand when 0 was asked for, so it is taken
        // from the line the emulator writes to standard error.
        EXPECT_TRUE(waitFor([&] { return readFile(err_).find(marker) != std::string::npos; })) << readFile(err_);
        const std::string err = readFile(err_);
        const size_t at = err.find(marker) + marker.size();
        // Takes the address and port up to the next comma or line end and puts "tcp:" before them,
        // the form the monitor accepts.
        port_ = "tcp:" + err.substr(at, err.find_first_of(",\n", at) - at);
    }
    // The monitor's name of the port: the link, or tcp:127.0.0.1:PORT.
    const std::string &port() const { return port_; }
    // Takes the digits after the last colon. This makes sense for a board on TCP; the link of a
    // pseudo-terminal has no port number to give.
    int tcpPort() const { return std::atoi(port_.substr(port_.rfind(':') + 1).c_str()); }
    // The number fields the emulator itself printed, once it has finished.
    std::vector<std::string> printed()
    {
        // Waits for the emulator to send its last line and exit with 0, and reads its output after
        // that. Because the wait collects the process, a test calls this once per board and keeps
        // the result.
        EXPECT_EQ(emu_->wait(60), 0) << readFile(err_);
        std::vector<std::string> out;
        for (const std::string &line : splitLines(readFile(out_))) {
            out.push_back(line.substr(line.size() - protocol::kNumberChars));
        }
        return out;
    }

private:
    std::string link_, out_, err_, port_;
    std::unique_ptr<Background> emu_;
};

// The position of `part` as a contiguous run in `whole`, or -1.
int runIn(const std::vector<std::string> &whole, const std::vector<std::string> &part)
{
    // Adding on the left avoids an unsigned subtraction, which would wrap if part were longer than
    // whole. An empty part matches at 0, so callers must check elsewhere that something was read.
    for (size_t i = 0; i + part.size() <= whole.size(); ++i) {
        if (std::equal(part.begin(), part.end(), whole.begin() + i)) return static_cast<int>(i);
    }
    return -1;
}

TEST(RanvaleMonitor, OnTheEmulatedBoardsPortReadingsFindingsAndCsvMatchWhatTheBoardPrinted)
{
    struct Case {
        std::string emuArgs;
        std::vector<std::string> findings;
        int status;
    };
    const std::string scenes = std::string(RANVALE_SOURCE_DIR) + "/scenes/";
    const std::string high = "controller-in-high";
    const Case cases[] = {
        {"", {}, 0},
        {"--scene " + scenes + "walk.csv", {}, 0},
        {"--chip absent-high", {high}, 1},
        {"--chip absent-low", {"controller-in-low"}, 1},
        {"--chip-absent 5:11", {high}, 1},
        {"--miso-drop 0.3 --seed 2", {"spike"}, 1},
    };
    constexpr int kLines = 7;
    for (const Case &c : cases) {
        TempDir dir;
        // The board sends nine lines and the monitor reads seven, so the port is not closed under
        // the monitor while it still reads. The period check is off because the board runs at ten
        // times its speed.
        EmulatedBoard board(dir, c.emuArgs, 10, kLines + 2);
        ProgramRun o = testsupport::runProgram(kMonitor, "--json --period off --lines " + std::to_string(kLines) +
                                                             " --csv " + dir / "run.csv " + board.port());
        const std::vector<std::string> printed = board.printed();
        EXPECT_EQ(o.status, c.status) << c.emuArgs << o.err;
        EXPECT_EQ(jsonValues(o.out, "verdict"), std::vector<std::string>(kLines, "valid")) << c.emuArgs << o.out;
        EXPECT_EQ(jsonValues(o.out, "finding"), c.findings) << c.emuArgs << o.out;

        const std::vector<std::string> read = jsonReadings(o.out);
        // Position 0 means that the monitor missed nothing at the start. The seven valid verdicts
        // checked above rule out that an empty list passes here.
        EXPECT_EQ(runIn(printed, read), 0) << c.emuArgs << ": every line from the first, as the board printed it";
        const std::vector<std::string> rows = splitLines(readFile(dir / "run.csv"));
        ASSERT_EQ(rows.size(), kLines + 1u) << c.emuArgs;
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_NE(rows[i + 1].find("," + read[i] + ",1,valid,"), std::string::npos) << rows[i + 1];
        }
    }
}

// A terminal that takes the first line and a half and holds the port leaves the rest to the
// monitor: it joins the second line mid-way, whatever the host's load.
TEST(RanvaleMonitor, JoiningTheEmulatedBoardMidLineItResynchronisesAtTheNextCrLf)
{
    TempDir dir;
    EmulatedBoard board(dir, "--scene " + std::string(RANVALE_SOURCE_DIR) + "/scenes/walk.csv", 5, 8);
    Background holder("/usr/bin/python3 -c \"import serial, time; s = serial.Serial('" + board.port() +
                          "', 9600); print(len(s.read(57)), flush=True); time.sleep(60)\"",
                      dir / "holder.out", dir / "holder.err");
    // The holder reads 57 bytes, one line of 37 and 20 more, and prints that count when it has
    // them. After that it sleeps without reading, so the following bytes are left for the monitor,
    // which opens the same port beside it.
    ASSERT_TRUE(waitFor([&] { return readFile(dir / "holder.out") == "57\n"; }, 20)) << readFile(dir / "holder.err");
    ProgramRun o = testsupport::runProgram(kMonitor, "--json --period off --lines 4 " + board.port());
    const std::vector<std::string> printed = board.printed();
    EXPECT_EQ(o.status, 0) << "the tail of a line joined mid-way is no fault: " << o.out;
    // Four lines were asked for and five verdicts come: the joined tail does not count towards
    // --lines.
    EXPECT_EQ(jsonValues(o.out, "verdict"), (std::vector<std::string>{"joined", "valid", "valid", "valid", "valid"}))
        << o.out;
    const std::vector<Json> objects = jsonObjects(o.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects[0]["raw"], rawHex(protocol::lineShowing(printed.at(1)).substr(20)))
        << "the 17 bytes of the second line the terminal left";
    // Position 2 is the third printed line. The holder took the first and the start of the second,
    // and the monitor got the rest of the second as the joined tail.
    EXPECT_EQ(runIn(printed, jsonReadings(o.out)), 2) << "the lines after the one it joined";
}

// The emulator's UART on TCP, opened as tcp:HOST:PORT: the lines as the board printed them, and
// with --reconnect the next board on the same port after the first one ended.
TEST(RanvaleMonitor, ReadsTheEmulatedBoardOverTcpAndReconnectsToTheNextBoard)
{
    TempDir dir;
    const std::string scene = "--scene " + std::string(RANVALE_SOURCE_DIR) + "/scenes/walk.csv";
    auto first = std::make_unique<EmulatedBoard>(dir, scene, 10, 2, true);
    // The number is kept because the second board must listen on the same port for the monitor to
    // find it again.
    const int port = first->tcpPort();
    ASSERT_GT(port, 0);
    Background monitor(kMonitor + " --json --period off --reconnect --lines 4 " + first->port() + " --record " +
                           dir / "run.cap",
                       dir / "out", dir / "err");
    const std::vector<std::string> before = first->printed();  // its two lines sent, it closed the port
    // The monitor's events so far, from the JSON lines written whole.
    auto events = [&dir] {
        // The file is read while the monitor may be writing to it, so the text is cut after its
        // last newline. If there is none yet, rfind gives npos, and npos + 1 is 0, which leaves an
        // empty text.
        std::vector<std::pair<std::string, std::string>> found;  // event, text
        const std::string out = readFile(dir / "out");
        for (const std::string &line : splitLines(out.substr(0, out.rfind('\n') + 1))) {
            // With exceptions turned off, a line that does not parse gives a value that is not an
            // object, and the next condition skips it.
            const Json object = Json::parse(line, nullptr, false);
            if (object.is_object() && object.value("type", "") == "event")
                found.emplace_back(object.value("event", ""), object.value("text", ""));
        }
        return found;
    };
    ASSERT_TRUE(waitFor([&] { return !events().empty(); }, 10)) << readFile(dir / "out");
    // The second board gets a folder of its own, as its output files have the same names as the
    // first one's and would replace them.
    TempDir second;
    // The board waits for a client before it sends, so the monitor gets its first line however
    // long the reconnection takes. It sends four lines, of which the monitor needs two.
    EmulatedBoard next(second, "--distance 2.5", 10, 4, true, port);
    EXPECT_EQ(monitor.wait(20), 1) << "it came back, but it went away: " << readFile(dir / "err");
    const std::vector<std::string> after = next.printed();

    const std::string out = readFile(dir / "out");
    const std::string device = "tcp:127.0.0.1:" + std::to_string(port);
    const auto seen = events();
    ASSERT_EQ(seen.size(), 2u) << out;
    EXPECT_EQ(seen[0].first, "gone");
    EXPECT_EQ(seen[0].second.rfind("device gone: " + device + ": the connection was closed", 0), 0u) << out;
    EXPECT_EQ(seen[1].first, "back");
    EXPECT_EQ(seen[1].second.rfind("device back: " + device, 0), 0u) << out;
    std::vector<std::string> expected = before;
    // Both lines of the first board and the first two of the second make up the four that were
    // asked for.
    expected.insert(expected.end(), after.begin(), after.begin() + 2);
    EXPECT_EQ(jsonReadings(out), expected);
    // Its capture replays to every JSON line the live run wrote, the events and the summary too.
    EXPECT_EQ(jsonObjects(testsupport::runProgram(kMonitor, "--json --period off --replay " + dir / "run.cap").out),
              jsonObjects(out));
}

// The same ports as text and as JSON lines, in the same order.
TEST(RanvaleMonitor, ListsSerialPortsAsTextOrJson)
{
    ProgramRun text = testsupport::runProgram(kMonitor, "--list");
    EXPECT_EQ(text.status, 0) << text.err;
    // Even with no ports the text form says so in a line, while the JSON form then has no objects.
    // The test thus works on a machine without serial ports, where both lists are empty.
    EXPECT_FALSE(text.out.empty());
    ProgramRun json = testsupport::runProgram(kMonitor, "--list --json");
    EXPECT_EQ(json.status, 0) << json.err;
    std::vector<std::string> names;
    for (const Json &port : jsonObjects(json.out)) {
        EXPECT_EQ(port["type"], "port") << port;
        EXPECT_TRUE(port["transport"] == "native" || port["transport"] == "usb" || port["transport"] == "bluetooth")
            << port;
        // The usb details must be there exactly for ports on USB, so comparing the two truth
        // values checks both directions.
        EXPECT_EQ(port.contains("usb"), port["transport"] == "usb") << port;
        names.push_back(port["name"].get<std::string>());
    }
    std::vector<std::string> listed;
    for (const std::string &line : splitLines(text.out)) {
        // The name is the part before the first two spaces. A line without them is taken whole,
        // since substr with npos runs to its end.
        if (line != "no serial ports found") listed.push_back(line.substr(0, line.find("  ")));
    }
    EXPECT_EQ(names, listed) << json.out;
}

}  // namespace
