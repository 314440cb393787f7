// Scenario files a careless or hostile user gives ranvale_sim and ranvale_emu: each refused in one
// line naming the file, the line and the problem, in bounded time and memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "hostile_inputs.h"

namespace hostile {

// Builds the table of scenario rows: each runs one program on an s.yaml in the row's folder and
// expects status 2 with a given text. The large inputs are made once, ahead of the loop, which
// then adds the same set of rows for ranvale_sim and for ranvale_emu. Rows start from one shared
// command line, and a last pass over the finished table replaces the arguments of the junit rows,
// which it finds by name.
std::vector<Row> scenarioRows()
{
    const std::string expect = "expect: [{name: a, appears: x}]\n";
    // 30,000 steps that each name one alias of 64 objects: a small file, two million objects.
    std::string aliased = "duration: 1\nsteps:\n  - {at: 0, objects: &o [";
    for (int i = 0; i < 64; ++i) aliased += std::string(i ? ", " : "") + "{distance: 1}";
    aliased += "]}\n";
    // With the anchored step this makes 30,000 steps of 64 objects, 1,920,000 in all. At no more
    // than 29 bytes a line the text stays below the 1 MB limit, so the object count is what gets
    // it refused.
    for (int i = 1; i < 30000; ++i) aliased += "  - {at: " + std::to_string(i) + ", objects: *o}\n";
    aliased += expect;
    std::string wide = "duration: 1\nsteps:\n  - {at: 0, objects: [";
    for (int i = 0; i < 64; ++i) wide += std::string(i ? ", " : "") + "{distance: 1}";
    wide += "]}\n";
    // These steps name no objects, so the file spells out only 64. The expected message multiplies
    // the steps by the widest one: 20000 * 64 = 1,280,000.
    for (int i = 1; i < 20000; ++i) wide += "  - {at: " + std::to_string(i) + "}\n";
    wide += expect;
    std::string binary(4096, '\0');
    // 131 is odd, so every 256 bytes in a row hold each byte value once, NUL and newline included.
    // The noise is the same in each run; its first newline is at index 129.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 + 7);

    std::vector<Row> rows;
    for (const auto &[program, name] : {std::pair{RANVALE_SIM_PATH, "ranvale_sim"}, {RANVALE_EMU_PATH, "ranvale_emu"}}) {
        const std::string tag = std::string(name).substr(8);  // sim, emu
        auto row = [&](const std::string &what) {
            return Row("scenario_" + tag + "_" + what).run(program, name, {"--scenario", "{dir}/s.yaml"});
        };
        rows.push_back(row("missing").fails(2, "s.yaml: cannot read it: No such file or directory"));
        rows.push_back(row("a_folder").make([](const std::string &dir) { std::filesystem::create_directories(dir + "/s.yaml"); })
                           .fails(2, "s.yaml: cannot read it: Is a directory"));
        // The expected text stops before the number, so the row does not fix which line the parser
        // objects to.
        rows.push_back(row("binary").file("s.yaml", binary).fails(2, "s.yaml: line "));
        // The brackets are never closed, yet the depth must be what is reported: a parser that
        // recursed once for each of the 100,000 could run out of stack before it reached the end.
        rows.push_back(row("nested_deep").file("s.yaml", "duration: 1\nexpect: " + std::string(100000, '[') + "\n")
                           .fails(2, "nested too deep"));
        // The text is a single YAML comment of 2 MB, so the refusal has to come from the size and
        // not from anything parsed.
        rows.push_back(row("larger_than_a_megabyte")
                           .file("s.yaml", "# " + std::string(2 << 20, 'x') + "\n")
                           .fails(2, "s.yaml: larger than 1 MB: not a scenario file"));
        rows.push_back(row("aliases_of_many_objects")
                           .file("s.yaml", aliased)
                           .fails(2, "the steps hold more than 1000000 objects"));
        rows.push_back(row("steps_padded_to_many_objects")
                           .file("s.yaml", wide)
                           .fails(2, "20000 steps of 64 objects are more than 1000000 in all"));
        rows.push_back(row("a_year").file("s.yaml", "duration: 31536000 s\n" + expect).fails(2, "is not a time from 0 to 86400 s"));
        // 86400 s is within the range the row above names; it is the check that brings the limit
        // down to 3600 s.
        rows.push_back(row("a_day_checked")
                           .file("s.yaml", "duration: 86400 s\nexpect: [{name: a, check: all}]\n")
                           .fails(2, "duration: a check of the trace reads all of it: at most 3600 s"));
        rows.push_back(row("a_scene_file_of_noise")
                           .file("s.yaml", "duration: 1\nscene: n.csv\n" + expect)
                           .file("n.csv", binary)
                           .fails(2, "s.yaml: line 2: scene 'n.csv': line 1: "));
        // The second document once went unread, its run judged by the first alone.
        rows.push_back(row("two_documents")
                           .file("s.yaml", "duration: 1\n" + expect + "---\nduration: 2\n" + expect)
                           .fails(2, "s.yaml: line 3: a second YAML document"));
        // A scene may be any file the scenario's folder leads to; one that is no scene is named,
        // its text never shown.
        const std::string up = [] {
            std::string dots;
            // At the root "../" leads nowhere further, so 40 of them reach it from any folder up
            // to 40 levels deep.
            for (int i = 0; i < 40; ++i) dots += "../";
            return dots;
        }();
        for (const auto &[what, scene, says, secret] :
             {std::tuple<std::string, std::string, std::string, std::string>{
                  "a_scene_that_is_no_scene", "secret.txt", "scene 'secret.txt': line 2: not a scene file", "hunter2"},
              {"a_scene_far_above_the_folder", up + "etc/passwd", "...': line 1: not a scene file", "root:"},
              {"a_scene_by_an_absolute_path", "/etc/passwd", "scene: '/etc/passwd' is not relative to", "root:"}}) {
            rows.push_back(row(what)
                               .file("s.yaml", "duration: 1\nscene: " + scene + "\n" + expect)
                               .file("secret.txt", "\npassword: hunter2\n")
                               .fails(2, says)
                               .then([secret = secret](const std::string &, const testsupport::BoundedRun &run) {
                                   // The secret is copied into the check because the check runs
                                   // after this loop's strings are gone.
                                   EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
                               }));
        }
        // The arguments set here lack --junit. The pass at the end adds it to names containing
        // "junit_into_a_folder", so a renamed row must keep those words.
        rows.push_back(row("junit_into_a_folder")
                           .file("s.yaml", "duration: 1\n" + expect)
                           .make([](const std::string &dir) { std::filesystem::create_directories(dir + "/j.xml"); })
                           .fails(2, "--junit: cannot write"));
        // Two causes, said as one: the scenario's, which comes first.
        rows.push_back(row("bad_with_junit_into_a_folder")
                           .file("s.yaml", "duration: 0\n" + expect)
                           .make([](const std::string &dir) { std::filesystem::create_directories(dir + "/j.xml"); })
                           .fails(2, "s.yaml: line 1: duration: must be longer than 0 s"));
    }
    // The junit rows need their option.
    for (Row &r : rows)
        if (r.name.find("junit_into_a_folder") != std::string::npos) r.args = {"--scenario", "{dir}/s.yaml", "--junit", "{dir}/j.xml"};
    return rows;
}

}  // namespace hostile
