// Variants of the image on the emulator against every shipped scenario: another image of the same
// firmware that meets the protocol (more compute a pass, the UART's divisors in another order)
// passes them all, and each seeded fault fails one that it passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using testsupport::runProgram;

std::string variant(const std::string &name) { return std::string(RANVALE_VARIANTS_DIR) + "/ranvale_variant_" + name + ".elf"; }

std::vector<fs::path> shippedScenarios()
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(RANVALE_SCENARIOS_DIR))
        if (entry.path().extension() == ".yaml") files.push_back(entry.path());
    return files;
}

// The `stat NAME=VALUE` figure of a --stats run.
double stat(const std::string &err, const std::string &name)
{
    const size_t at = err.find("stat " + name + "=");
    return at == std::string::npos ? -1 : std::stod(err.substr(at + name.size() + 6));
}

TEST(ImageVariants, AnImageThatMeetsTheProtocolAnotherWayPassesEveryShippedScenario)
{
    const testsupport::ProgramRun ours = runProgram(RANVALE_EMU_PATH, "--lines 3 --stats");
    const testsupport::ProgramRun slow = runProgram(RANVALE_EMU_PATH, "--elf " + variant("slow") + " --lines 3 --stats");
    ASSERT_EQ(ours.status, 0) << ours.err;
    ASSERT_EQ(slow.status, 0) << slow.err;
    const double more = stat(slow.err, "compute_cycles_per_pass") - stat(ours.err, "compute_cycles_per_pass");
    EXPECT_GE(more, 6000) << slow.err;
    EXPECT_LT(more, 6100) << slow.err;

    const std::vector<fs::path> scenarios = shippedScenarios();
    ASSERT_EQ(scenarios.size(), 5u);
    for (const fs::path &s : scenarios) {
        const testsupport::ProgramRun r = runProgram(RANVALE_EMU_PATH, "--elf " + variant("slow") + " --scenario " + s.string());
        EXPECT_EQ(r.status, 0) << s << ":\n" << r.err;
    }
}

TEST(ImageVariants, EachSeededFaultFailsAShippedScenario)
{
    struct Fault {
        const char *variant;
        const char *verdict;  // a verdict line of default_object.yaml that names it
    };
    const Fault faults[] = {
        {"half_wait", "FAILED the pass period: the interval to line 2"},
        {"baud_149", "FAILED the protocol holds on the trace: ranvale_check: link.uart FAIL"},
        {"spi_enabled_early", "FAILED the run: register use the part forbids: 2 configuration writes while enabled "
                              "(the first: SPI0 CLKCTL (0x40469108) written 0x0000000b by 0x"},
        {"spi_mode_0", "FAILED the protocol holds on the trace: ranvale_check: link.spi FAIL: mode 0"},
        {"uart_enabled_early", "FAILED the run: register use the part forbids: 4 configuration writes while enabled "
                               "(the first: UART0 LCRH (0x40109104) written 0x00000030 by 0x"},
    };
    for (const Fault &f : faults) {
        size_t failed = 0;
        for (const fs::path &s : shippedScenarios()) {
            const testsupport::ProgramRun r = runProgram(RANVALE_EMU_PATH, "--elf " + variant(f.variant) + " --scenario " + s.string());
            EXPECT_NE(r.status, 2) << f.variant << " " << s << ":\n" << r.err;
            failed += r.status == 1;
            if (s.filename() == "default_object.yaml") {
                EXPECT_EQ(r.status, 1) << f.variant << ":\n" << r.err;
                EXPECT_NE(r.err.find(std::string("ranvale_emu: ") + f.verdict), std::string::npos) << f.variant << ":\n" << r.err;
            }
        }
        EXPECT_GE(failed, 1u) << f.variant;
    }
}

TEST(ImageVariants, TheRunReportNamesRegisterUseThePartForbidsWithItsInstruction)
{
    const testsupport::ProgramRun r = runProgram(RANVALE_EMU_PATH, "--elf " + variant("spi_enabled_early") + " --lines 1");
    EXPECT_EQ(r.status, 1) << r.err;  // a fault of the firmware found at run time
    EXPECT_NE(r.err.find("  registers     2 configuration writes while enabled (the first: SPI0 CLKCTL (0x40469108) "
                         "written 0x0000000b by 0x"),
              std::string::npos)
        << r.err;
    // The instruction by its address and its function, named as the source spells it, not mangled.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("written 0x0000000b by 0x[0-9a-f]{8} \\((?!_Z)[A-Za-z_][\\w:]*(\\([\\w ,*&:]*\\))?(\\+0x[0-9a-f]+)?\\) at cycle [0-9,]+;")))
        << r.err;
    EXPECT_NE(r.err.find("; the family's rule), 0 writes to read-only registers, 0 unkeyed writes, 0 unpowered "
                         "accesses -- USE THE PART FORBIDS\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
