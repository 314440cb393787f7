// The README's examples, run as a reader would run them and compared with what it shows.
//
// A code block whose first line starts with "$ " is an example: each "$ " line is a command and
// the lines after it, up to the next command, are what it prints (standard output and error as a
// terminal shows them; a command shown without any is only run). A line "..." stands for any
// number of lines. Every command must exit with status 0. One ending in " &" runs in the
// background until the block ends, and what it shows is compared with the start of what it
// printed; so do the commands before "$ gdb-multiarch" in a block of "(gdb) " lines, which
// gdb-multiarch -batch replays against them. HTML comments right before a block say what the
// comparison needs:
//   <!-- test: not run: REASON -->   the block is not run (a real board, an interactive terminal)
//   <!-- test: vary REGEX -->        text the regular expression matches may differ (times of day)
//   <!-- test: port N -->            N is a TCP port: the run takes a free one in its place
//   <!-- test: setup COMMAND -->     run first, output not shown (makes the files the block reads)
//   <!-- test: status N -->          the exit status of the block's last command, instead of 0
//   <!-- test: timeout SECONDS -->   instead of 120
// Each example runs in a fresh folder where build/host is this build and scenes/ and scenarios/ the source's;
// /tmp/ in a command is a private folder of the run. Every other block of commands (```sh or
// indented) must be an example or say why it is not run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

const std::string kReadme = RANVALE_SOURCE_DIR "/README.md";
const char kMarker[] = "@@readme-step@@ ";

struct Step {
    enum Kind { Shell, Gdb } kind = Shell;
    int line = 0;
    std::string command;
    std::vector<std::string> shown;  // the lines the README shows after it
    bool background = false;
};

struct Block {
    int line = 0;            // of the block's first line in README.md
    std::string section;     // the heading it stands under
    bool commandBlock = false;  // ```sh or indented
    std::vector<std::string> lines;
    std::vector<std::string> directives;
    std::vector<Step> steps;
};

std::string trimRight(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

bool startsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(trimRight(line));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::vector<Step> stepsOf(const Block &block)
{
    std::vector<Step> steps;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        const std::string &l = block.lines[i];
        const int at = block.line + static_cast<int>(i);
        if (startsWith(l, "$ ")) {
            Step s;
            s.line = at;
            s.command = l.substr(2);
            // A line ending in a backslash goes on on the next, as in the shell.
            while (!s.command.empty() && s.command.back() == '\\' && i + 1 < block.lines.size())
                s.command += "\n" + block.lines[++i];
            if (s.command.size() > 2 && s.command.compare(s.command.size() - 2, 2, " &") == 0) {
                s.background = true;
                s.command.resize(s.command.size() - 2);
            }
            steps.push_back(s);
        } else if (startsWith(l, "(gdb) ")) {
            Step s;
            s.kind = Step::Gdb;
            s.line = at;
            s.command = l.substr(6);
            steps.push_back(s);
        } else if (!steps.empty()) {
            steps.back().shown.push_back(l);
        }
    }
    for (Step &s : steps)
        while (!s.shown.empty() && s.shown.back().empty()) s.shown.pop_back();
    // The commands before the debugger are the servers it talks to, in a terminal of their own.
    bool debugger = false;
    for (const Step &s : steps) debugger = debugger || s.kind == Step::Gdb;
    if (debugger) {
        for (Step &s : steps) {
            if (s.kind == Step::Shell && startsWith(s.command, "gdb-multiarch")) break;
            s.background = true;
        }
    }
    return steps;
}

std::vector<Block> readmeBlocks()
{
    std::ifstream in(kReadme);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(trimRight(line));

    std::vector<Block> blocks;
    std::string section = "Top";
    std::vector<std::string> directives;  // the comments since the last text
    bool previousBlank = true;
    static const std::regex directive(R"(^<!--\s*test:\s*(.*?)\s*-->$)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        std::smatch m;
        if (startsWith(l, "```")) {
            Block b;
            b.line = static_cast<int>(i) + 2;
            b.section = section;
            b.commandBlock = l == "```sh";
            std::size_t j = i + 1;
            for (; j < lines.size() && !startsWith(lines[j], "```"); ++j) b.lines.push_back(lines[j]);
            b.directives = directives;
            blocks.push_back(b);
            directives.clear();
            i = j;
            previousBlank = false;
            continue;
        }
        if (startsWith(l, "    ") && previousBlank) {
            Block b;
            b.line = static_cast<int>(i) + 1;
            b.section = section;
            b.commandBlock = true;
            std::size_t j = i;
            for (; j < lines.size() && (startsWith(lines[j], "    ") || lines[j].empty()); ++j)
                b.lines.push_back(lines[j].empty() ? "" : lines[j].substr(4));
            while (!b.lines.empty() && b.lines.back().empty()) b.lines.pop_back();
            b.directives = directives;
            blocks.push_back(b);
            directives.clear();
            i = j - 1;
            previousBlank = true;
            continue;
        }
        previousBlank = l.empty();
        if (std::regex_match(l, m, directive)) {
            directives.push_back(m[1]);
            previousBlank = true;  // a comment does not end the paragraph break before a block
        } else if (startsWith(l, "## ")) {
            section = l.substr(3);
            directives.clear();
        } else if (!l.empty()) {
            directives.clear();
        }
    }
    for (Block &b : blocks) {
        if (!b.lines.empty() && startsWith(b.lines.front(), "$ ")) b.steps = stepsOf(b);
    }
    return blocks;
}

std::string directiveValue(const Block &b, const std::string &name)
{
    for (const std::string &d : b.directives)
        if (startsWith(d, name)) return d.substr(name.size());
    return "";
}

std::vector<std::string> directiveValues(const Block &b, const std::string &name)
{
    std::vector<std::string> values;
    for (const std::string &d : b.directives)
        if (startsWith(d, name)) values.push_back(d.substr(name.size()));
    return values;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string shellQuoted(const std::string &s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Patterns of the text that may differ between runs, as written and compiled.
struct Vary {
    std::string source;
    std::regex pattern;
};

// One expected line as a regular expression: its text literally, the spans a vary pattern
// matches as that pattern.
std::regex linePattern(const std::string &expected, const std::vector<Vary> &vary)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::string rest = expected;
    for (;;) {
        std::size_t best = std::string::npos, length = 0;
        const Vary *which = nullptr;
        for (const Vary &v : vary) {
            std::smatch m;
            if (std::regex_search(rest, m, v.pattern) && m.length(0) > 0 &&
                static_cast<std::size_t>(m.position(0)) < best) {
                best = static_cast<std::size_t>(m.position(0));
                length = static_cast<std::size_t>(m.length(0));
                which = &v;
            }
        }
        pattern += std::regex_replace(rest.substr(0, best), special, "\\$&");
        if (which == nullptr) break;
        pattern += "(?:" + which->source + ")";
        rest = rest.substr(best + length);
    }
    return std::regex(pattern);
}

bool linesMatch(const std::vector<std::string> &shown, std::size_t s, const std::vector<std::string> &printed,
                std::size_t p, const std::vector<std::regex> &patterns)
{
    if (s == shown.size()) return p == printed.size();
    if (shown[s].find_first_not_of(' ') != std::string::npos &&
        shown[s].substr(shown[s].find_first_not_of(' ')) == "...") {
        for (std::size_t q = p; q <= printed.size(); ++q)
            if (linesMatch(shown, s + 1, printed, q, patterns)) return true;
        return false;
    }
    return p < printed.size() && std::regex_match(printed[p], patterns[s]) &&
           linesMatch(shown, s + 1, printed, p + 1, patterns);
}

std::string numbered(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines) text += "  | " + l + "\n";
    return text.empty() ? "  (nothing)\n" : text;
}

class ReadmeExample : public ::testing::Test {
public:
    explicit ReadmeExample(Block block) : block_(std::move(block)) {}
    void TestBody() override;

private:
    Block block_;
};

void ReadmeExample::TestBody()
{
    const std::string reason = directiveValue(block_, "not run:");
    if (!reason.empty()) GTEST_SKIP() << "README.md:" << block_.line << ": not run:" << reason;

    char dir[] = "/tmp/ranvale_readme_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string run = dir;
    const std::string setupLinks = "mkdir -p " + shellQuoted(run + "/build") + " " + shellQuoted(run + "/tmp") +
                                   " && ln -s " + shellQuoted(RANVALE_BINARY_DIR) + " " +
                                   shellQuoted(run + "/build/host") + " && ln -s " +
                                   shellQuoted(RANVALE_SOURCE_DIR "/scenes") + " " + shellQuoted(run + "/scenes") +
                                   " && ln -s " + shellQuoted(RANVALE_SOURCE_DIR "/scenarios") + " " +
                                   shellQuoted(run + "/scenarios");
    ASSERT_EQ(std::system(setupLinks.c_str()), 0);

    std::vector<std::pair<std::string, std::string>> ports;  // as shown, as run
    for (const std::string &p : directiveValues(block_, "port ")) ports.emplace_back(p, std::to_string(freePort()));
    auto toRun = [&](std::string command) {
        command = replaceAll(command, "/tmp/", run + "/tmp/");
        for (const auto &[shown, used] : ports)
            command = std::regex_replace(command, std::regex("\\b" + shown + "\\b"), used);
        return command;
    };
    auto asShown = [&](std::string text) {
        text = replaceAll(text, run + "/", "");
        text = replaceAll(text, std::string(RANVALE_BINARY_DIR) + "/", "build/host/");
        text = replaceAll(text, std::string(RANVALE_SOURCE_DIR) + "/", "");
        for (const auto &[shown, used] : ports) text = std::regex_replace(text, std::regex("\\b" + used + "\\b"), shown);
        return text;
    };

    // One shell script for the block, so background commands and the debugger share it.
    std::ostringstream script;
    script << "exec 2>&1\ncd " << shellQuoted(run) << "\nbackground=\n";
    for (const std::string &setup : directiveValues(block_, "setup "))
        script << toRun(setup) << " >/dev/null 2>&1 || echo 'setup failed: " << replaceAll(setup, "'", "") << "'\n";
    for (std::size_t i = 0; i < block_.steps.size(); ++i) {
        const Step &s = block_.steps[i];
        if (s.kind == Step::Gdb) continue;
        if (s.background) {
            const std::string log = "background" + std::to_string(i) + ".log";
            const std::size_t ready = s.shown.empty() ? 1 : s.shown.size();
            // The log exists before the command starts, so the wait below can read it at once; it
            // waits while the command lives, however slow its start (the block's timeout bounds it).
            script << ": >" << log << "\n" << toRun(s.command) << " >>" << log << " 2>&1 &\nbackground=\"$background $!\"\n"
                   << "until [ \"$(wc -l <" << log << ")\" -ge " << ready << " ]; do kill -0 $! 2>/dev/null || break; "
                   << "sleep 0.1; done\n";
            continue;
        }
        std::string command = toRun(s.command);
        if (startsWith(s.command, "gdb-multiarch")) {
            command += " -batch -nx -ex " + shellQuoted(std::string("echo ") + kMarker + "gdb\\n");
            for (std::size_t g = i + 1; g < block_.steps.size() && block_.steps[g].kind == Step::Gdb; ++g)
                command += " -ex " + shellQuoted(toRun(block_.steps[g].command)) + " -ex " +
                           shellQuoted(std::string("echo ") + kMarker + "gdb\\n");
        }
        script << command << "\nprintf '\\n" << kMarker << "%d\\n' $?\n";
    }
    script << "for p in $background; do kill -INT $p 2>/dev/null; done\n"
           << "for t in $(seq 50); do alive=; for p in $background; do kill -0 $p 2>/dev/null && alive=1; done; "
              "[ -z \"$alive\" ] && break; sleep 0.1; done\n"
           << "for p in $background; do kill -KILL $p 2>/dev/null; done\nwait\n";
    const std::string scriptPath = run + "/example.sh";
    std::ofstream(scriptPath) << script.str();

    const std::string timeout = directiveValue(block_, "timeout ");
    const testsupport::ProgramRun result =
        testsupport::runProgram("timeout", "-s KILL " + (timeout.empty() ? std::string("120") : timeout) + " bash " +
                                               shellQuoted(scriptPath));
    const std::string printed = asShown(result.out + result.err);

    std::vector<Vary> vary;
    for (const std::string &v : directiveValues(block_, "vary ")) vary.push_back({v, std::regex(v)});

    // The printed text, cut at the markers: one piece per foreground command and per gdb command.
    std::vector<std::string> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t at = printed.find(kMarker, from);
        if (at == std::string::npos) {
            pieces.push_back(printed.substr(from));
            break;
        }
        pieces.push_back(printed.substr(from, at - from));
        from = printed.find('\n', at);
        from = from == std::string::npos ? printed.size() : from + 1;
        pieces.push_back(printed.substr(at + sizeof kMarker - 1, from - at - sizeof kMarker));
    }
    std::size_t piece = 0;
    auto next = [&](std::string &status) {
        // Output, then the marker's text: the exit status of a shell command, "gdb" in gdb's output.
        std::string out = piece < pieces.size() ? pieces[piece++] : "";
        status = piece < pieces.size() ? pieces[piece++] : "(the example stopped before this)";
        return out;
    };

    auto compare = [&](const Step &s, const std::string &out, bool prefix) {
        std::vector<std::string> got = splitLines(out);
        if (prefix && got.size() > s.shown.size()) got.resize(s.shown.size());
        std::vector<std::regex> patterns;
        for (const std::string &l : s.shown) patterns.push_back(linePattern(l, vary));
        if (s.shown.empty() && !prefix) return;  // shown without output: only its status counts
        if (linesMatch(s.shown, 0, got, 0, patterns)) return;
        ADD_FAILURE()
            << "README.md:" << s.line << ": " << (s.kind == Step::Gdb ? "(gdb) " : "$ ") << s.command
            << "\nthe README shows:\n" << numbered(s.shown) << "the program printed:\n" << numbered(got)
            << "(update the README's lines, or mark what varies with <!-- test: vary REGEX -->)";
    };

    std::size_t last = 0;  // the last command in the foreground, whose status a directive may give
    for (std::size_t i = 0; i < block_.steps.size(); ++i)
        if (block_.steps[i].kind == Step::Shell && !block_.steps[i].background) last = i;
    const std::string lastStatus = directiveValue(block_, "status ");
    for (std::size_t i = 0; i < block_.steps.size(); ++i) {
        const Step &s = block_.steps[i];
        if (s.kind == Step::Gdb || s.background) continue;
        std::string status;
        std::string out = next(status);
        if (startsWith(s.command, "gdb-multiarch")) {
            // gdb's own start-up text, then one piece per command, each closed by its marker.
            std::string marker;
            compare(s, out, false);
            for (std::size_t g = i + 1; g < block_.steps.size() && block_.steps[g].kind == Step::Gdb; ++g)
                compare(block_.steps[g], next(marker), false);
            out = next(status);
        } else {
            compare(s, out, false);
        }
        const std::string expected = i == last && !lastStatus.empty() ? lastStatus : "0";
        EXPECT_EQ(status, expected) << "README.md:" << s.line << ": $ " << s.command << ": its exit status";
    }
    for (std::size_t i = 0; i < block_.steps.size(); ++i) {
        const Step &s = block_.steps[i];
        if (!s.background || s.kind == Step::Gdb) continue;
        std::ifstream log(run + "/background" + std::to_string(i) + ".log");
        std::stringstream text;
        text << log.rdbuf();
        compare(s, asShown(text.str()), true);
    }
    std::system(("rm -rf " + shellQuoted(run)).c_str());
}

std::string testName(const std::string &section, int index)
{
    std::string name;
    bool upper = true;
    for (char c : section) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name + "_" + std::to_string(index);
}

TEST(Readme, EveryBlockOfCommandsRunsOrSaysWhyNot)
{
    for (const Block &b : readmeBlocks()) {
        if (!b.commandBlock || !b.steps.empty() || !directiveValue(b, "not run:").empty()) continue;
        ADD_FAILURE() << "README.md:" << b.line << ": commands that are neither an example (\"$ \" lines with their "
                      << "output) nor marked <!-- test: not run: REASON --> before the block:\n" << numbered(b.lines);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::map<std::string, int> perSection;
    for (const Block &b : readmeBlocks()) {
        if (b.steps.empty() && directiveValue(b, "not run:").empty()) continue;
        const std::string name = testName(b.section, ++perSection[b.section]);
        ::testing::RegisterTest("ReadmeExample", name.c_str(), nullptr, nullptr, __FILE__, b.line,
                                [b]() -> ::testing::Test * { return new ReadmeExample(b); });
    }
    return RUN_ALL_TESTS();
}
