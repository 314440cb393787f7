// Every program's outputs as a careless user names them: onto the files the run reads, onto each
// other (through links and other spellings of one name), onto a full device, and under names
// that a JUnit report or the scenario's checker cannot carry. Each row also checks what the run
// left: the inputs untouched, the report readable by the tools CI runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hostile_inputs.h"

namespace hostile {

namespace {

namespace fs = std::filesystem;

const std::string kScene = "time_s,distance_m\n0,1.2\n";
const std::string kScenario = "duration: 1\nexpect: [{name: a, appears: x}]\n";
// Long enough that a run which misses its output's failure goes on well past the row's time.
const std::string kLongScenario = "duration: 3600 s\nexpect: [{name: a, line: 1, distance: 1.2, within: 1 %}]\n";

using Check = std::function<void(const std::string &dir, const testsupport::BoundedRun &run)>;

// The file of the row's folder still holds `bytes`.
Check unchanged(const std::string &fileName, const std::string &bytes)
{
    return [fileName, bytes](const std::string &dir, const testsupport::BoundedRun &) {
        EXPECT_TRUE(readFile(dir + "/" + fileName) == bytes) << fileName << " was written over";
    };
}

Check inError(const std::string &text)
{
    return [text](const std::string &, const testsupport::BoundedRun &run) {
        EXPECT_NE(run.err.find(text), std::string::npos) << "expected: " << text << "\n" << run.err;
    };
}

// The run's report says that the output's failure ended it, not a signal, and that the fault was
// the output's, never "faults none".
Check endedOnTheOutput(const std::string &failure)
{
    return [failure](const std::string &, const testsupport::BoundedRun &run) {
        EXPECT_NE(run.err.find("; stopped by a failed output\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\n  FAULT         an output of the run, not the firmware: " + failure), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("; interrupted"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("  faults        none"), std::string::npos) << run.err;
    };
}

// The JUnit report as CI's tools read it: expat, strictly, then junitparser; the JSON of its
// cases (junit_cases.py) holds each of `texts`.
Check junitHolds(const std::string &fileName, std::vector<std::string> texts)
{
    return [fileName, texts](const std::string &dir, const testsupport::BoundedRun &) {
        const std::string path = dir + "/" + fileName;
        testsupport::BoundedCommand expat;
        expat.argv = {RANVALE_PYTHON3, "-c",
                      "import sys, xml.parsers.expat\n"
                      "xml.parsers.expat.ParserCreate().Parse(open(sys.argv[1], 'rb').read(), True)\n",
                      path};
        const testsupport::BoundedRun parsed = testsupport::runBounded(expat);
        EXPECT_EQ(parsed.status, 0) << "expat: " << parsed.err << readFile(path);
        testsupport::BoundedCommand junit;
        junit.argv = {RANVALE_PYTHON3, RANVALE_JUNIT_CASES, path};
        const testsupport::BoundedRun cases = testsupport::runBounded(junit);
        EXPECT_EQ(cases.status, 0) << "junitparser: " << cases.err;
        for (const std::string &text : texts)
            EXPECT_NE(cases.out.find(text), std::string::npos) << "expected: " << text << "\n" << cases.out;
    };
}

Row sim(const std::string &name, std::vector<std::string> args)
{
    return Row(name).run(RANVALE_SIM_PATH, "ranvale_sim", std::move(args));
}

Row emu(const std::string &name, std::vector<std::string> args)
{
    return Row(name).run(RANVALE_EMU_PATH, "ranvale_emu", std::move(args));
}

const std::string &image()
{
    static const std::string bytes = readFile(RANVALE_IMAGE_ELF);
    return bytes;
}

// An output onto another named file: refused before the run in one line, every input left as it was.
struct Collision {
    const char *name;
    bool emulated;
    std::vector<std::string> args;
    const char *says;
};

}  // namespace

std::vector<Row> outputRows()
{
    const Collision collisions[] = {
        {"sim_vcd_onto_the_scene", false, {"--scene", "{dir}/s.csv", "--vcd", "{dir}/./s.csv"},
         "--vcd: '{dir}/./s.csv' is --scene's file too"},
        {"sim_junit_onto_the_scenario", false, {"--scenario", "{dir}/s.yaml", "--junit", "{dir}/s.yaml"},
         "--junit: '{dir}/s.yaml' is --scenario's file too"},
        {"sim_vcd_through_a_link_onto_the_scenario", false, {"--scenario", "{dir}/s.yaml", "--vcd", "{dir}/link"},
         "--vcd: '{dir}/link' is --scenario's file too"},
        {"sim_vcd_onto_the_scenarios_scene", false, {"--scenario", "{dir}/w.yaml", "--vcd", "{dir}/s.csv"},
         "--vcd: '{dir}/s.csv' is the scenario's scene file too"},
        // Neither made yet: the same folder, reached through a link to it, and the same name.
        {"sim_vcd_and_junit_in_one_new_file", false,
         {"--scenario", "{dir}/s.yaml", "--vcd", "{dir}/out", "--junit", "{dir}/here/out"},
         "--junit: '{dir}/here/out' is --vcd's file too"},
        {"emu_vcd_onto_the_image", true, {"--elf", "{dir}/fw.elf", "--vcd", "{dir}/fw.elf"},
         "--vcd: '{dir}/fw.elf' is --elf's file too"},
        {"emu_coverage_onto_the_image", true, {"--elf", "{dir}/fw.elf", "--coverage", "{dir}/hard"},
         "--coverage: '{dir}/hard' is --elf's file too"},
        {"emu_junit_onto_the_image", true,
         {"--elf", "{dir}/fw.elf", "--scenario", "{dir}/s.yaml", "--junit", "{dir}/fw.elf"},
         "--junit: '{dir}/fw.elf' is --elf's file too"},
        {"emu_coverage_and_profile_in_one_new_file", true,
         {"--elf", "{dir}/fw.elf", "--coverage", "{dir}/out", "--profile", "{dir}/here/out"},
         "--profile: '{dir}/here/out' is --coverage's file too"},
        {"emu_vcd_and_coverage_in_one_new_file", true,
         {"--elf", "{dir}/fw.elf", "--vcd", "{dir}/out", "--coverage", "{dir}/./out"},
         "--coverage: '{dir}/./out' is --vcd's file too"},
        // The link would be made first, and the trace then written through it into the terminal.
        {"emu_serial_link_onto_the_vcd", true,
         {"--elf", "{dir}/fw.elf", "--serial", "pty", "--serial-link", "{dir}/out", "--vcd", "{dir}/out", "--lines", "1"},
         "--serial-link: '{dir}/out' is --vcd's file too"},
    };
    std::vector<Row> rows;
    for (const Collision &c : collisions) {
        Row row = c.emulated ? emu(c.name, c.args) : sim(c.name, c.args);
        rows.push_back(row.file("s.csv", kScene)
                           .file("s.yaml", kScenario)
                           .file("w.yaml", "duration: 1\nscene: s.csv\nexpect: [{name: a, appears: x}]\n")
                           .file("fw.elf", image())
                           .make([](const std::string &dir) {
                               (void)symlink("s.yaml", (dir + "/link").c_str());
                               (void)symlink(".", (dir + "/here").c_str());
                               (void)link((dir + "/fw.elf").c_str(), (dir + "/hard").c_str());
                           })
                           .fails(2, c.says)
                           .then(unchanged("s.csv", kScene))
                           .then(unchanged("s.yaml", kScenario))
                           .then(unchanged("fw.elf", image()))
                           .then([](const std::string &dir, const testsupport::BoundedRun &) {
                               EXPECT_FALSE(fs::exists(dir + "/out")) << "an output was made before the refusal";
                           }));
    }
    // A device is no file of the run's: it may take every output.
    rows.push_back(sim("sim_outputs_all_onto_dev_null",
                       {"--scenario", "{dir}/s.yaml", "--vcd", "/dev/null", "--junit", "/dev/null"})
                       .file("s.yaml", kScenario)
                       .reports(1, "1 of 2 met, 1 failed")
                       .then([](const std::string &, const testsupport::BoundedRun &) {
                           EXPECT_FALSE(fs::exists("/dev/null.gtkw")) << "a save file was made beside the device";
                       }));
    // The viewers' files beside the traces are outputs of the run too.
    rows.push_back(sim("sim_session_onto_the_vcds_save_file", {"--vcd", "{dir}/t.vcd", "--sr", "{dir}/t.gtkw"})
                       .fails(2, "--vcd's save file: '{dir}/t.gtkw' is --sr's file too"));
    rows.push_back(sim("sim_session_onto_a_device", {"--sr", "/dev/null"})
                       .fails(2, "--sr: '/dev/null' is not a regular file"));
    rows.push_back(Row("check_plot_onto_the_capture")
                       .check({"{dir}/t.vcd", "--plot", "{dir}/t.vcd"})
                       .make([](const std::string &dir) { fs::copy_file(simTrace(), dir + "/t.vcd"); })
                       .fails(2, "--plot: '{dir}/t.vcd' is the capture file too")
                       .then([](const std::string &dir, const testsupport::BoundedRun &) {
                           EXPECT_TRUE(readFile(dir + "/t.vcd") == readFile(simTrace())) << "the capture was written over";
                       }));

    // A trace that cannot be written: the run stops at the first failed write, with its report,
    // rather than running on (with --lines 0, until stopped) to fail only at the end.
    rows.push_back(sim("sim_trace_onto_a_full_device", {"--lines", "0", "--vcd", "/dev/full"})
                       .discardOutput()
                       .reports(1, "--vcd: writing '/dev/full' failed: No space left on device")
                       .then(endedOnTheOutput("--vcd: writing '/dev/full' failed: No space left on device"))
                       .within(20));
    rows.push_back(emu("emu_trace_onto_a_full_device", {"--elf", "{dir}/fw.elf", "--lines", "0", "--vcd", "/dev/full"})
                       .file("fw.elf", image())
                       .discardOutput()
                       .reports(1, "--vcd: writing '/dev/full' failed: No space left on device")
                       .then(endedOnTheOutput("--vcd: writing '/dev/full' failed: No space left on device"))
                       .within(20));
    // With a scenario: its verdicts and the JUnit report all the same, the run's case in error.
    for (const auto &[program, name] : {std::pair{RANVALE_SIM_PATH, "ranvale_sim"}, {RANVALE_EMU_PATH, "ranvale_emu"}}) {
        const std::string tag = std::string(name).substr(8);
        rows.push_back(Row(tag + "_scenario_trace_onto_a_full_device")
                           .run(program, name, {"--scenario", "{dir}/long.yaml", "--vcd", "/dev/full", "--junit", "{dir}/j.xml"})
                           .file("long.yaml", kLongScenario)
                           .discardOutput()
                           .reports(1, "--vcd: writing '/dev/full' failed")
                           .then(endedOnTheOutput("--vcd: writing '/dev/full' failed"))
                           .then(inError("ERROR  the run: "))
                           .then(junitHolds("j.xml", {"\"errors\": 1", "\"message\": \"stopped at",
                                                      "/dev/full"}))
                           .within(20));
        rows.push_back(Row(tag + "_scenario_with_standard_output_full")
                           .run(program, name, {"--scenario", "{dir}/long.yaml", "--junit", "{dir}/j.xml"})
                           .file("long.yaml", kLongScenario)
                           .output("/dev/full")
                           .reports(1, "writing standard output failed: No space left on device")
                           .then(endedOnTheOutput("writing standard output failed"))
                           .then(inError("ERROR  the run: "))
                           .then(junitHolds("j.xml", {"\"errors\": 1", "standard output"}))
                           .within(20));
    }

    // A JUnit report lost to a full device is a fault of the run, said with the system's reason.
    rows.push_back(sim("sim_junit_onto_a_full_device", {"--scenario", "{dir}/met.yaml", "--junit", "/dev/full"})
                       .file("met.yaml", "duration: 3 s\nexpect: [{name: a, appears: 'P1'}]\n")
                       .discardOutput()
                       .reports(1, "--junit: writing '/dev/full' failed: No space left on device"));

    // Names in bytes a UTF-8 file cannot carry: the file's name, raw bytes that are no UTF-8
    // (a stray byte, an overlong slash, a surrogate) and characters XML 1.0 has no place for.
    const std::string badName = std::string("s\xff") + ".yaml";
    rows.push_back(sim("sim_junit_of_names_not_utf8", {"--scenario", "{dir}/" + badName, "--junit", "{dir}/j.xml"})
                       .file(badName,
                             "duration: 1\nexpect:\n"
                             "  - {name: \"a\xff\xfe\", appears: x}\n"
                             "  - {name: \"b\\x01\\uFFFE\", appears: y}\n"
                             "  - {name: \"c\xc0\xaf\xed\xa0\x80\", appears: z}\n")
                       .reports(1, "3 failed")
                       .then(junitHolds("j.xml", {"\"name\": \"a\\ufffd\\ufffd\"", "\"name\": \"b\\\\x01\\ufffd\"",
                                                  "\"suite\": \"s\\ufffd\""})));

    // The scenario's checker reads a trace by its name: one it cannot read is refused before the run.
    rows.push_back(sim("sim_scenario_trace_under_a_name_the_checker_cannot_read",
                       {"--scenario", "{dir}/c.yaml", "--vcd", "{dir}/run.trace"})
                       .file("c.yaml", "duration: 3 s\nexpect: [{name: a, check: all}]\n")
                       .fails(2, "--vcd: '{dir}/run.trace': ")
                       .then([](const std::string &dir, const testsupport::BoundedRun &) {
                           EXPECT_FALSE(fs::exists(dir + "/run.trace")) << "the run went ahead";
                       }));
    return rows;
}

}  // namespace hostile
