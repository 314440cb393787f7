/*
 * Lets a scenario file drive a simulated run and turns the verdicts on its expectations into an
 * exit status. open() reads the scenario and refuses unsuitable outputs, configure() writes its
 * stimulus, faults and duration into the run's setup and creates the judge, and watch() passes on
 * forbidden register uses. While the run goes, UART bytes and register uses reach the judge
 * through callbacks; finish() adds how the run ended and the checker's report, then prints and
 * saves the results. The calls must come in that order, since each relies on the scenario or the
 * judge made by an earlier one.
 */
#include "apps/scenario_mode.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "apps/stop_signals.h"
#include "protocol/counted.h"
#include "protocol/hex.h"
#include "protocol/timing.h"
#include "scenario/checker.h"
#include "scenario/junit.h"

namespace apps {

namespace {

// What a scenario gives, and so may not come from the command line beside it.
const char *const kGivenByScenario[] = {
    "--distance", "--width",     "--amplitude",     "--scene",      "--chip",      "--lines",
    "--seed",     "--miso-flip", "--miso-drop",     "--mosi-flip",  "--chip-reset-at", "--chip-absent",
};

// ranvale_check beside the running program, as the build and an installation place them.
std::string checkerPath()
{
    std::error_code ec;
    // On Linux this link names the running binary. When it cannot be read, the bare name is
    // returned instead of a path.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path("ranvale_check") : self.parent_path() / "ranvale_check").string();
}

// As ranvale_check tells a VCD: the text after the name's last dot, in any case.
bool endsInVcd(const std::string &path)
{
    const size_t dot = path.find_last_of('.');
    // A slash after the last dot means the dot belongs to a folder: "run.vcd/trace" has no ending,
    // while "out.VCD" counts as a VCD.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ending = path.substr(dot + 1);
    // tolower() is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the cast.
    for (char &c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ending == "vcd";
}

std::string secondsText(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

}  // namespace

void addScenarioOptions(Program &program, ScenarioOptions &options)
{
    program.option("--scenario", "FILE",
                   "run a scenario (YAML): its stimulus (objects, a scene file or steps over time), wire faults "
                   "and chip power events, its duration in virtual time, and expectations on the lines, the "
                   "UART's text, the serial monitor's findings, the period and byte timing and ranvale_check's "
                   "checks of the run's trace; a verdict per expectation on standard error, exit status 0 when "
                   "all are met, 1 when one is not, 2 for a bad scenario",
                   [&options](const std::string &v) {
                       // An empty name is refused because an empty options.file means that no
                       // scenario was given, both to the check after the parse and to active().
                       if (v.empty()) throw notA(v, "a scenario file");
                       options.file = v;
                   });
    program.option("--junit", "FILE",
                   "with --scenario: the verdicts as a JUnit XML report, one test case per expectation (the "
                   "virtual time of its verdict in the message, the host time to it as its time)",
                   [&options](const std::string &v) {
                       if (v.empty()) throw notA(v, "a file name");
                       options.junit = v;
                   });
    program.files([&options] {
        return std::vector<NamedFile>{inputFile("--scenario", options.file), outputFile("--junit", options.junit)};
    });
    // Checked once the whole line is parsed, so the order in which the options were typed makes no
    // difference.
    program.afterParse([&program, &options] {
        if (options.file.empty()) {
            if (!options.junit.empty()) throw UsageError("--junit: needs --scenario FILE");
            return;
        }
        for (const char *name : kGivenByScenario)
            if (program.cli().count(name) > 0)
                throw UsageError(std::string(name) + ": not with --scenario, whose file gives the stimulus, the faults "
                                                     "and the duration");
    });
}

ScenarioMode::ScenarioMode(Program &program, const ScenarioOptions &options) : program_(program), options_(options) {}

ScenarioMode::~ScenarioMode()
{
    // traceDir_ is set only for a folder that configure() made, so a trace the user named with
    // --vcd is left in place.
    if (traceDir_.empty()) return;
    forgetAbruptRemoval();
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters inside a
    // destructor.
    std::filesystem::remove_all(traceDir_, ec);
}

std::optional<int> ScenarioMode::open(const sim::RunSetup &setup)
{
    try {
        scenario_ = std::make_unique<scenario::Scenario>(scenario::readScenarioFile(options_.file, caughtSignal()));
    } catch (const scenario::ScenarioError &e) {
        program_.fail(e.what(), 2);
        // The scenario's fault is the one cause said; a report that cannot be written adds none.
        std::string error;
        if (!options_.junit.empty())
            scenario::writeJUnit(options_.junit, scenario::badScenarioReport(e, options_.file, program_.name()), error);
        return 2;
    }
    // The scenario's scene file is known only after reading it, so the check for files used twice
    // is made here with that file added.
    std::vector<NamedFile> files = program_.namedFiles();
    files.push_back(inputFile("the scenario's scene", scenario_->sceneFile));
    refuseSharedFiles(files);
    // The checker reads the trace whole: a window of it would fail the passes it cuts.
    if (scenario_->needsTrace() && program_.cli().count("--vcd-window") > 0)
        return program_.fail("--vcd-window: not with a scenario that checks the trace, which ranvale_check reads whole",
                             2);
    // ranvale_check knows a trace by its name's ending.
    const std::string &vcd = setup.outputs.vcdFile;
    if (scenario_->needsTrace() && !vcd.empty() && !endsInVcd(vcd))
        return program_.fail("--vcd: '" + vcd +
                                 "': the scenario's checks hand the trace to ranvale_check, which reads a VCD by a "
                                 "name ending in .vcd",
                             2);
    if (!options_.junit.empty()) {
        // Refused before the run rather than lost after it.
        std::ofstream probe(options_.junit, std::ios::binary | std::ios::app);
        if (!probe) return program_.fail("--junit: cannot write '" + options_.junit + "': " + std::strerror(errno), 2);
    }
    return std::nullopt;
}

void ScenarioMode::configure(sim::RunSetup &setup)
{
    const scenario::Scenario &s = *scenario_;
    setup.scene = s.scene;
    setup.chip = s.chip;
    setup.faults = s.faults;
    // The scenario's duration sets the length of the run, so no line count is asked for.
    setup.lines = 0;
    setup.seconds = s.durationSeconds;
    // A trace the user asked for serves the checker as well; a scratch one is made only when there
    // is none.
    if (s.needsTrace() && setup.outputs.vcdFile.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ranvale_scenario.XXXXXX";
        // mkdtemp() replaces the X's in the string's own buffer, so afterwards `dir` holds the
        // real folder name.
        if (::mkdtemp(dir.data())) {
            traceDir_ = dir;
            setup.outputs.vcdFile = dir + "/trace.vcd";
            removeOnAbruptEnd(dir);  // a second Ctrl-C leaves no scratch behind either
        }
        // Without a folder the trace is not written, and the checker's expectations say why.
    }
    // Stays empty when no folder could be made; finish() then gives the judge an error in place of
    // a checker's report.
    trace_ = setup.outputs.vcdFile;
    judge_ = std::make_unique<scenario::Judge>(s);
    // The handler is passed on only here, so one set after this call would not be heard.
    if (failed_) judge_->onFailure(failed_);
    // The program's callback is copied before it is replaced, then called first for each byte. The
    // new one captures `this`, so this object must outlive the use of `setup` by the run.
    auto own = setup.onUartByte;
    setup.onUartByte = [this, own](const sim::TimedByte &b) {
        if (own) own(b);
        judge_->byte(b);
    };
}

std::string ScenarioMode::verdictText(const scenario::Result &r)
{
    // One line, whatever bytes the file's names hold (UTF-8 kept).
    char outcome[16];
    // Padded to six columns, the width of "FAILED", so the names after shorter outcomes line up.
    std::snprintf(outcome, sizeof outcome, "%-6s", scenario::outcomeName(r.outcome));
    return std::string(outcome) + " " + protocol::escapedText(r.name, "", true) + ": " +
           protocol::escapedText(r.message, "", true);
}

void ScenarioMode::watch(simboard::Board &board, std::function<std::string(uint32_t pc)> symbolAt)
{
    // The hook keeps `this` and a reference to the board, so both must be alive whenever it fires.
    // It works on a copy of the use, because the symbol is filled in here, and only when there is
    // a program counter and a lookup to name it.
    board.setFirstUseHook([this, &board, symbolAt = std::move(symbolAt)](const simboard::RegisterUse &first) {
        simboard::RegisterUse use = first;
        if (use.pc && symbolAt) use.symbol = symbolAt(*use.pc);
        judge_->registerUse(use, board.clock().secondsAt(use.cycle));
    });
}

int ScenarioMode::finish(const sim::RunReport &report, const std::string &outputFault)
{
    const scenario::Scenario &s = *scenario_;
    scenario::RunEnding ending;
    ending.seconds = report.seconds;
    ending.lines = report.lineCount;
    for (const sim::Fault &f : report.faults)
        ending.faults.push_back("at " + secondsText(protocol::secondsOf(f.cycle)) + ": " + sim::describeFault(f));
    // The report may carry no core, so each check on the core tests the pointer first.
    if (report.core && !report.core->stackWithinReserve())
        ending.faults.push_back("the stack went below the linker's reserve");
    if (report.core && report.core->strayWrites.count > 0)
        ending.faults.push_back(protocol::counted(report.core->strayWrites.count, "SRAM write", "SRAM writes") +
                                " outside the statics and the stack");
    for (simboard::RegisterRule rule : simboard::kRegisterRuleList) {
        ending.registerUses[static_cast<size_t>(rule)] = report.bus.count(rule);
        ending.registerText[static_cast<size_t>(rule)] = sim::describeRegisterRule(report.bus, rule);
    }
    // An output failure is looked at first because it stops the run by the same route as a signal,
    // and would otherwise be recorded as an interruption.
    if (!outputFault.empty()) ending.outputFault = outputFault;  // it raised the stop, no signal
    else if (report.interrupted()) ending.interruptedBy = stopSignalName();
    judge_->finish(ending);

    bool checkerInterrupted = false;  // a signal after the run, handed on to the checker
    // The checker runs only on a trace from a run that was neither interrupted nor stopped by a
    // failed output, as a cut trace would fail checks for the wrong reason.
    if (s.needsTrace() && ending.interruptedBy.empty() && ending.outputFault.empty()) {
        scenario::CheckerReport checked;
        if (trace_.empty()) checked.error = "no folder for the run's trace: " + std::string(std::strerror(errno));
        else checked = scenario::runChecker(checkerPath(), trace_, caughtSignal());
        checkerInterrupted = checked.interruptedBy != 0;
        judge_->checked(checked);
    }

    // Read only after the ending and any checker's report are in, since both can settle
    // expectations.
    const std::vector<scenario::Result> results = judge_->results();
    size_t met = 0, failed = 0, errors = 0;
    double host = 0;
    for (const scenario::Result &r : results) {
        met += r.outcome == scenario::Result::Outcome::met;
        failed += r.outcome == scenario::Result::Outcome::failed;
        errors += r.outcome == scenario::Result::Outcome::error;
        // Each result carries the host time up to its verdict, so the suite's time is the largest
        // of them and not their sum.
        host = std::max(host, r.hostSeconds);
        std::fprintf(stderr, "%s: %s\n", program_.name().c_str(), verdictText(r).c_str());
    }
    // With three expectations of which one failed, the line reads "2 of 3 met, 1 failed in 1.500 s
    // of virtual time". The time is capped at the scenario's duration, so a run that ends slightly
    // past it shows the duration. The temporary strings live until the call returns, so their
    // c_str() pointers stay valid.
    std::fprintf(stderr, "%s: scenario %s: %zu of %zu met%s%s in %s of virtual time\n", program_.name().c_str(),
                 options_.file.c_str(), met, results.size(),
                 failed ? (", " + std::to_string(failed) + " failed").c_str() : "",
                 errors ? (", " + std::to_string(errors) + " in error").c_str() : "",
                 secondsText(std::min(report.seconds, s.durationSeconds)).c_str());

    // The first case that holds wins: a failed output gives 1 even though the run was also
    // stopped, and a signal gives 128 plus its number (SIGINT, 2, gives 130) whatever the
    // verdicts. Only then do the expectations decide.
    int status = !outputFault.empty()                         ? 1
                 : report.interrupted() || checkerInterrupted ? 128 + stopSignal()
                 : judge_->allMet()                           ? 0
                                                              : 1;
    if (!options_.junit.empty()) {
        scenario::SuiteReport suite;
        suite.name = s.name;
        suite.file = options_.file;
        suite.program = program_.name();
        suite.virtualSeconds = std::min(report.seconds, s.durationSeconds);
        suite.hostSeconds = host;
        suite.results = results;
        std::string error;
        if (!scenario::writeJUnit(options_.junit, suite, error)) {
            program_.fail(error, 1);
            // A report that cannot be written spoils a success, but does not hide a signal's
            // status.
            if (status == 0) status = 1;
        }
    }
    return status;
}

}  // namespace apps
