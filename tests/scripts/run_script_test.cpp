// scripts/run in a tree of its own, with a stand-in cmake on PATH: what it builds, and that a build
// that cannot be trusted stops it before any emulator runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "run_program.h"
#include "scratch_dir.h"

namespace {

// A file that does not exist reads as an empty string; the test relies on this when cmake was
// never called and left no log.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct RunScriptCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    const char *cache;       // build/host/CMakeCache.txt before the run: "" none, "here", or a folder
    int buildStatus;         // the stand-in's `cmake --build` status
    bool emulatorRuns;       // the tree's own ranvale_emu is started with the arguments
    const char *errSays;     // on standard error
};

class RunScript : public ::testing::TestWithParam<RunScriptCase> {};

TEST_P(RunScript, BuildsEveryProgramOrStopsWithTheBuildsError)
{
    const RunScriptCase &c = GetParam();
    testsupport::ScratchDir tree("ranvale_run_script");
    const std::string top = tree.path();
    const std::string setup =
        "mkdir -p '" + top + "/scripts' '" + top + "/cmake' '" + top + "/bin' '" + top + "/build/host/apps' && cp '" +
        RANVALE_SOURCE_DIR "/scripts/run' '" RANVALE_SOURCE_DIR "/scripts/deps.sh' '" + top + "/scripts/' && cp '" +
        RANVALE_SOURCE_DIR "/cmake/debian_packages.txt' '" + top + "/cmake/'";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    // The stand-in logs its arguments; the configure writes a cache as CMake does.
    std::ofstream(top + "/bin/cmake") << "#!/bin/sh\n"
                                         "echo \"$*\" >> '"
                                      << top
                                      << "/cmake.log'\n"
                                         "case \"$1\" in\n"
                                         "--preset) echo \"CMAKE_CACHEFILE_DIR:INTERNAL=$PWD/build/host\" > "
                                         "build/host/CMakeCache.txt ;;\n"
                                         "--build) echo '[ 50%] Building CXX object x.o'; [ "
                                      << c.buildStatus << " -eq 0 ] || echo 'x.cpp:1: error: broken' >&2; exit "
                                      << c.buildStatus << " ;;\n"
                                         "esac\n";
    // This exists before the script starts, even where the build fails, so a missing program
    // cannot be what keeps the emulator from running.
    std::ofstream(top + "/build/host/apps/ranvale_emu") << "#!/bin/sh\necho \"emulator ran $*\"\n";
    // A std::string, so that the comparisons with "here" compare text and not pointers.
    const std::string cache = c.cache;
    // "here" is replaced by the scratch tree's real build folder, a path known only at run time.
    if (!cache.empty())
        std::ofstream(top + "/build/host/CMakeCache.txt")
            << "CMAKE_CACHEFILE_DIR:INTERNAL=" << (cache == "here" ? top + "/build/host" : cache) << "\n";
    // Files written through ofstream are not executable.
    ASSERT_EQ(std::system(("chmod +x '" + top + "/bin/cmake' '" + top + "/build/host/apps/ranvale_emu'").c_str()), 0);

    // The tree's bin comes first on PATH, so its cmake hides an installed one, while /usr/bin and
    // /bin still supply the shell's tools.
    const testsupport::ProgramRun run =
        testsupport::runProgram("env", "PATH='" + top + "/bin':/usr/bin:/bin '" + top + "/scripts/run' --lines 3");
    const std::string log = readText(top + "/cmake.log");
    EXPECT_NE(run.err.find(c.errSays), std::string::npos) << run.err;
    if (c.emulatorRuns) {
        EXPECT_EQ(run.status, 0) << run.err;
        // An exact match, so build output leaking into standard output fails here, as do lost or
        // changed arguments.
        EXPECT_EQ(run.out, "emulator ran --lines 3\n");
    } else {
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.out, "") << "the emulator ran after a failed build";
    }
    // This includes the failing build: it is asked for all four programs before its status stops
    // the script.
    if (cache.empty() || cache == "here") {
        EXPECT_NE(log.find("--target ranvale_emu ranvale_sim ranvale_check ranvale_monitor"), std::string::npos)
            << log;
    } else {
        // An empty log means cmake was not called at all, not even to configure.
        EXPECT_EQ(log, "") << "a build folder of another tree was built";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunScript,
    ::testing::Values(
        RunScriptCase{"fresh_tree", "", 0, true, "configuring build/host"},
        RunScriptCase{"configured_here", "here", 0, true, "[ 50%] Building CXX object x.o"},
        RunScriptCase{"build_fails", "here", 2, false, "x.cpp:1: error: broken\n"},
        RunScriptCase{"cache_of_another_folder", "/elsewhere/build/host", 0, false,
                      "build/host was configured in /elsewhere/build/host"}),
    [](const ::testing::TestParamInfo<RunScriptCase> &info) { return std::string(info.param.name); });

}  // namespace
