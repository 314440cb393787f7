// The built ranvale_emu program, run as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "run_program.h"
#include "scratch_dir.h"

namespace {

using testsupport::ProgramRun;

// Arguments travel as one string, not a list. Callers therefore put single quotes around a path
// inside it, and an empty value is written as ''.
ProgramRun run(const std::string &args) { return testsupport::runProgram(RANVALE_EMU_PATH, args); }

// A refused option must give status 2, a message that contains the option's name, and one line of
// text. The table mixes unknown options, absent values, values outside the accepted set, and files
// that cannot be opened, so a new option with a value can be covered by adding rows here.
TEST(RanvaleEmu, BadOptionsExitWithStatus2AndNameTheOption)
{
    struct Case {
        const char *args;
        const char *named;
    };
    const Case cases[] = {
        {"--timing slow", "--timing"},
        {"--timing", "--timing"},
        {"--elf", "--elf"},
        {"--lines -1", "--lines"},
        {"--chip broken", "--chip"},
        {"--bogus", "--bogus"},
        {"--scene /nonexistent.csv", "--scene"},
        {"--miso-drop 2", "--miso-drop"},
        {"--timing exact-loops", "--timing"},
        {"--elf /nonexistent/ranvale_firmware.elf", "--elf"},
        {"--coverage", "--coverage"},
        {"--profile ''", "--profile"},
        {"--coverage /nonexistent/run.info", "--coverage"},
        {"--profile /nonexistent/run.callgrind", "--profile"},
        {"--control tcp:70000", "--control"},
        {"--control 5555", "--control"},
    };
    for (const Case &c : cases) {
        const ProgramRun o = run(c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
        // The first newline must also be the last character, which means one complete line. With
        // empty text both sides would be npos and compare equal, so it is the search for the
        // option's name just above that demands some text.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
}

TEST(RanvaleEmu, ShowsTheLinesAndReportsTheRun)
{
    const ProgramRun shown = run("--lines 2 --distance 10");
    EXPECT_EQ(shown.status, 0);
    const std::string line = " P1 Obj1 Distance (m): \u00B7\u00B7\u00B7\u00B7\u00B79.99982\n";
    // Each shown line has an 11-byte prefix, eight characters of time and then " s ", so two lines
    // make 2 * (11 + 41) = 104 bytes. The size is asserted first because the substr calls below
    // rely on those offsets.
    ASSERT_EQ(shown.out.size(), 2 * (11 + line.size())) << shown.out;
    EXPECT_EQ(shown.out.substr(8, 3), " s ");
    EXPECT_EQ(shown.out.substr(11, line.size()), line);

    const ProgramRun report = run("--lines 2 --timing=exact");
    EXPECT_EQ(report.status, 0);
    // These are fragments of the report on standard error, not whole lines, so its figures may
    // change without touching this test. The list holds the parts a report must have: line count,
    // timing mode, cost per pass, stack depth and faults.
    for (const char *part : {"2 lines", "exact timing", "per pass", "outside DL_Common_delayCycles", "executed and",
                             "charged per pass", "deepest SP", "reserve", "ever written", "faults        none"})
        EXPECT_NE(report.err.find(part), std::string::npos) << part << " in\n" << report.err;
}

// The former default's name is exact timing for one more release, said once on standard error.
TEST(RanvaleEmu, TimingFastIsADeprecatedNameOfExact)
{
    const ProgramRun exact = run("--lines 2 --raw --stats");
    const ProgramRun fast = run("--lines 2 --raw --stats --timing fast");
    EXPECT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(fast.out, exact.out);
    // rfind with position 0 can match at the start of the text and nowhere else, so this is a
    // starts-with test: the notice must come before the report. The other files' checks of message
    // prefixes use the same form.
    EXPECT_EQ(fast.err.rfind("ranvale_emu: --timing fast is deprecated: it is exact timing now", 0), 0u) << fast.err;
    EXPECT_EQ(exact.err.find("deprecated"), std::string::npos) << exact.err;
    EXPECT_NE(fast.err.find("stat timing=exact\n"), std::string::npos) << fast.err;
}

TEST(RanvaleEmu, RawWritesTheExactBytes)
{
    const ProgramRun o = run("--lines 1 --raw --chip absent-low");
    EXPECT_EQ(o.status, 0);
    // The length is given because the text holds NUL bytes, at which a plain C string would end:
    // 30 bytes of label and padding plus 7 digits make 37. The literal is split before the number,
    // since "\0" directly followed by 0 would be read as one longer octal escape.
    EXPECT_EQ(o.out, std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0"
                                 "0.00000",
                                 37));
}

// The same seed and fault options give the same bytes on the emulated board as in the host
// simulation, a line every pass; another seed gives other faults.
TEST(RanvaleEmu, WireFaultsGiveTheSimulationsBytes)
{
    // The fault options are kept in one string so that the emulator and the simulation get the
    // same ones and differ in nothing but --stats. The seed is added per run, as the third run
    // needs another one.
    const std::string faults = "--raw --lines 8 --miso-flip 0.1 --mosi-flip 0.03 --chip-reset-at 4 --chip-absent 9:11";
    const ProgramRun emu = run(faults + " --seed 5 --stats");
    const ProgramRun sim = testsupport::runProgram(RANVALE_SIM_PATH, faults + " --seed 5");
    const ProgramRun other = testsupport::runProgram(RANVALE_SIM_PATH, faults + " --seed 6");
    EXPECT_EQ(emu.status, 0) << emu.err;
    EXPECT_EQ(sim.status, 0) << sim.err;
    ASSERT_EQ(emu.out.size(), 8u * 37u);
    // Bit flips on the chip's wires may change the number but not the text around it. The first 30
    // bytes of each 37-byte line must therefore be the plain label and padding, whatever the
    // faults did.
    for (size_t line = 0; line < 8; ++line)
        EXPECT_EQ(emu.out.substr(37 * line, 30), std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0", 30));
    EXPECT_EQ(emu.out, sim.out);
    // Without this check, two programs that both ignored the fault options would also agree. A
    // different outcome for seed 6 shows that the faults reach the readings.
    EXPECT_NE(other.out, sim.out);
    // One reset at 4 and one absence over 9:11 are counted once each by kind, and together they
    // give the 2 power losses expected here.
    for (const char *part : {"stat injected_chip_resets=1", "stat injected_chip_absences=1", "stat chip_power_losses=2",
                             "  wire          injected"})
        EXPECT_NE(emu.err.find(part), std::string::npos) << part << " in\n" << emu.err;
    EXPECT_NE(sim.err.find("\n  wire          injected"), std::string::npos) << "reported even with --raw: " << sim.err;
}

// The message must begin with the program, the option and the path in that order, so a user who
// passed several files can tell which one was meant.
TEST(RanvaleEmu, AMissingImageIsABadValueNamingTheOptionAndTheFile)
{
    const ProgramRun o = run("--elf /nonexistent/ranvale_firmware.elf");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("ranvale_emu: --elf: /nonexistent/ranvale_firmware.elf: ", 0), 0u) << o.err;
}

// Swaps the four characters ".elf" for another extension, so RANVALE_IMAGE_ELF has to end in
// exactly that: a/fw.elf with ".hex" gives a/fw.hex. The hex and bin images must lie beside the
// ELF.
std::string imagePath(const std::string &extension)
{
    const std::string elf = RANVALE_IMAGE_ELF;
    return elf.substr(0, elf.size() - 4) + extension;
}

// A file in this process's own folder.
std::string scratch(const std::string &name)
{
    // The folder is a local static, made at the first call and shared by later ones until the
    // process exits. Tests must therefore use different file names or remove their files.
    static const testsupport::ScratchDir dir("ranvale_emu_test");
    return dir / name;
}

// A file that cannot be opened gives an empty vector and no error. Callers that go on to index the
// result need a check of their own first.
std::vector<uint8_t> readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a program is started on it. An existing file is replaced.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The default image is found from the program's own folder, never the tree it was built in.
TEST(RanvaleEmu, ACopiedBuildTreeRunsItsOwnImage)
{
    // The copy has the program in apps/ and, later, its image in image/ next to it. The first run
    // comes before the image exists, so it shows which path is searched: one inside the copy,
    // although the build's own image is still on disk.
    const std::string tree = scratch("copied");
    ASSERT_EQ(std::system(("mkdir -p '" + tree + "/apps' && cp '" RANVALE_EMU_PATH "' '" + tree + "/apps/'").c_str()),
              0);
    const std::string copy = tree + "/apps/ranvale_emu";
    const ProgramRun missing = testsupport::runProgram(copy, "--lines 1");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("ranvale_emu: --elf: no image at " + tree + "/image/ranvale_firmware.elf, ", 0), 0u)
        << missing.err;

    // The copy's own image, stripped so that it cannot pass for the build's.
    ASSERT_EQ(std::system(("mkdir '" + tree + "/image' && '" RANVALE_ARM_STRIP "' -o '" + tree +
                           "/image/ranvale_firmware.elf' '" RANVALE_IMAGE_ELF "'")
                              .c_str()),
              0);
    const ProgramRun own = testsupport::runProgram(copy, "--lines 1");
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.err.find("  image         " + tree + "/image/ranvale_firmware.elf (ELF, no symbols)"),
              std::string::npos)
        << own.err;

    // The image found so is read as --elf's is: no output lands on it.
    const std::string image = tree + "/image/ranvale_firmware.elf";
    // The path handed to the output options goes through apps/../image, so it differs as text from
    // the image path the program worked out for itself. The refusal has to rest on the files being
    // the same, not the strings.
    const std::vector<uint8_t> before = readBytes(image);
    for (const std::string option : {"--vcd", "--sr"}) {
        const ProgramRun onto = testsupport::runProgram(copy, "--lines 1 " + option + " '" + tree + "/apps/../image/ranvale_firmware.elf'");
        EXPECT_EQ(onto.status, 2) << option;
        EXPECT_EQ(onto.err, "ranvale_emu: " + option + ": '" + tree +
                                "/apps/../image/ranvale_firmware.elf' is the image file too: give each its own\n");
    }
    // The vectors are compared inside EXPECT_TRUE so that a mismatch prints the short message and
    // not the contents of two images.
    EXPECT_TRUE(readBytes(image) == before) << "the image was written over";
    std::system(("rm -rf '" + tree + "'").c_str());
}

// What is flashed runs as the ELF does: the same bytes, the delay routine found by its code.
TEST(RanvaleEmu, RunsTheHexTheBinAndAStrippedElf)
{
    const std::string stripped = scratch("stripped.elf");
    ASSERT_EQ(std::system(("'" RANVALE_ARM_STRIP "' -o '" + stripped + "' '" RANVALE_IMAGE_ELF "'").c_str()), 0);
    // The reference is the default image with its symbols. The three other forms below have none,
    // so equal output together with the "by its code" note shows that the delay routine was
    // recognised without a name.
    const ProgramRun reference = run("--lines 2 --raw");
    ASSERT_EQ(reference.status, 0);
    ASSERT_EQ(reference.out.size(), 2 * 37u);
    for (const std::string &path : {stripped, imagePath(".hex"), imagePath(".bin")}) {
        SCOPED_TRACE(path);
        const ProgramRun o = run("--lines 2 --raw --elf '" + path + "'");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, reference.out);
        EXPECT_NE(o.err.find("no symbols"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("(by its code)"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("charged by its closed form"), std::string::npos) << o.err;
    }
    std::remove(stripped.c_str());
}

// Without symbols and with a delay loop of other code, every wait runs, and the run still stops
// after its last line.
TEST(RanvaleEmu, WithoutTheKnownDelayRoutineEveryWaitRuns)
{
    // The flat binary is indexed directly with an address taken from the ELF, which works because
    // the image starts at address 0. The ASSERT on the old byte guards this: if the routine's
    // layout changes, the test stops there and does not patch some other instruction.
    std::vector<uint8_t> flash = readBytes(imagePath(".bin"));
    const auto at = emu::Image::fromFile(RANVALE_IMAGE_ELF).address("DL_Common_delayCycles");
    ASSERT_TRUE(at);
    ASSERT_EQ(flash[*at + 4], 0xC0) << "the loop's nop, mov r8, r8";
    flash[*at + 4] = 0xC9;  // mov r9, r9: the same cycles, not the known loop
    const std::string path = scratch("other_delay.bin");
    writeBytes(path, flash);
    const ProgramRun o = run("--lines 2 --raw --elf '" + path + "'");
    std::remove(path.c_str());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, run("--lines 2 --raw").out);
    EXPECT_NE(o.err.find("every wait runs"), std::string::npos) << o.err;
}

// An image whose bytes never form a line (the CR of its label patched away) is hung for the
// watchdog, which counts lines, not bytes: the run ends within its span instead of never.
TEST(RanvaleEmu, BytesThatNeverFormALineEndTheRunByTheWatchdog)
{
    std::vector<uint8_t> flash = readBytes(imagePath(".bin"));
    const std::string label = "\r\n P1 Obj1";
    // The search matches the whole label, and the byte overwritten is its first one, the CR. The
    // lines still carry their LF and text, but no line start can be recognised.
    const auto at = std::search(flash.begin(), flash.end(), label.begin(), label.end());
    ASSERT_NE(at, flash.end());
    *at = '*';
    const std::string path = scratch("no_line.bin");
    writeBytes(path, flash);
    // The timeout program kills the run after 20 seconds, so a watchdog that fails to act gives a
    // failed test and not a test suite that hangs. With the watchdog working, the emulator ends by
    // itself with status 1.
    const ProgramRun o =
        testsupport::runProgram("timeout", "-s KILL 20 '" RANVALE_EMU_PATH "' --raw --elf '" + path + "'");
    std::remove(path.c_str());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_GE(o.out.size(), 37u) << "the bytes went out";
    EXPECT_EQ(o.out.find('\r'), std::string::npos);
    EXPECT_NE(o.err.find("0 lines"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("no distance line for"), std::string::npos) << o.err;
}

TEST(RanvaleEmu, AMalformedImageIsRefusedInOneLineWithStatus2)
{
    struct Case {
        const char *name;
        std::string content;
        const char *says;
    };
    // The ELF magic is split after \x7f because a hex escape takes as many hex digits as follow,
    // and the E of ELF would be one. Its seven bytes stop early in the header. The record in
    // bad.hex announces 0x10 = 16 data bytes and carries none.
    const Case cases[] = {
        {"empty.bin", "", "empty"},
        {"notes.txt", "flash me\n", "not an image"},
        {"cut.elf",
         std::string("\x7f"
                     "ELF\x01\x01\x01",
                     7),
         "cut short"},
        {"bad.hex", ":10000000\n", "line 1"},
    };
    for (const Case &c : cases) {
        const std::string path = scratch(c.name);
        writeBytes(path, std::vector<uint8_t>(c.content.begin(), c.content.end()));
        const ProgramRun o = run("--elf '" + path + "'");
        std::remove(path.c_str());
        EXPECT_EQ(o.status, 2) << c.name;
        EXPECT_EQ(o.err.rfind("ranvale_emu: --elf: " + path + ": ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
}

// Vector word 0 below the linker's stack limit: the report says so plainly and the run is unsound.
TEST(RanvaleEmu, AnInitialStackBelowTheReserveIsReportedPlainly)
{
    std::vector<uint8_t> elf = readBytes(RANVALE_IMAGE_ELF);
    // Reads a 32-bit little-endian value at a byte offset, without a cast that would depend on
    // alignment or on the host's byte order. It does no range check, so the offsets must lie
    // within the file.
    auto get32 = [&elf](size_t at) {
        return uint32_t(elf[at]) | uint32_t(elf[at + 1]) << 8 | uint32_t(elf[at + 2]) << 16 |
               uint32_t(elf[at + 3]) << 24;
    };
    // The first load segment (p_paddr 0) holds the vector table at its file offset.
    const uint32_t phoff = get32(28);
    size_t vectors = 0;
    // In a 32-bit ELF header the program header offset is at 28 and the number of entries at 44,
    // whose low byte is enough here. Entries are 32 bytes long, with the type at 0, the file
    // offset at 4 and the physical address at 12; type 1 is a loadable segment.
    for (unsigned i = 0; i < elf[44]; ++i) {
        const size_t ph = phoff + i * 32u;
        if (get32(ph) == 1 && get32(ph + 12) == 0) vectors = get32(ph + 4);
    }
    ASSERT_NE(vectors, 0u);
    const uint32_t belowLimit = 0x20000100;
    // The word is stored low byte first, so 0x20000100 becomes 00 01 00 20 at the start of the
    // vector table.
    for (int i = 0; i < 4; ++i) elf[vectors + i] = uint8_t(belowLimit >> (8 * i));
    const std::string path = scratch("low_stack.elf");
    writeBytes(path, elf);
    const ProgramRun o = run("--lines 1 --elf '" + path + "'");
    std::remove(path.c_str());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("the initial SP 0x20000100 (vector word 0) lies below the reserve's limit"), std::string::npos)
        << o.err;
    // A size computed as an unsigned 32-bit difference that falls below zero by about 0x20000000
    // would print as 3758 million and some, since 2^32 - 0x20000000 = 3758096384. The report must
    // not contain such a figure.
    EXPECT_EQ(o.err.find("3758"), std::string::npos) << "no wrapped figure: " << o.err;
}

}  // namespace

namespace {

std::string readText(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The tracefile and the profile of a run, named in its report; their contents are held to lcov,
// genhtml and callgrind_annotate by tests/emu/insight_test.cpp.
TEST(RanvaleEmu, WritesTheCoverageAndTheProfileOfItsRun)
{
    const std::string coverage = scratch("run.info"), profile = scratch("run.callgrind");
    const ProgramRun o = run("--lines 2 --stats --coverage '" + coverage + "' --profile '" + profile + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    // Writing the two files must not alter what the run shows, so its output is compared with that
    // of a plain run.
    EXPECT_EQ(o.out, run("--lines 2").out);
    EXPECT_NE(o.err.find("  coverage      " + coverage + ": "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("  profile       " + profile + ": "), std::string::npos) << o.err;
    const std::string tracefile = readText(coverage), calls = readText(profile);
    EXPECT_EQ(tracefile.rfind("TN:\nSF:", 0), 0u) << tracefile.substr(0, 200);
    EXPECT_NE(tracefile.find("FNDA:1,main\n"), std::string::npos);
    EXPECT_EQ(calls.rfind("# callgrind format\n", 0), 0u) << calls.substr(0, 200);
    // The profile's totals are the run's cycles and the instructions it charged and executed.
    auto stat = [&o](const std::string &key) {
        // Finds "stat key=digits" in the run's standard error. A key that is absent gives "?",
        // which cannot occur in the totals line, so the search below fails and does not pass on an
        // empty string.
        std::smatch m;
        return std::regex_search(o.err, m, std::regex("stat " + key + "=(\\d+)")) ? m[1].str() : "?";
    };
    EXPECT_NE(calls.find("\ntotals: " + stat("cycles") + " " + stat("instructions_charged") + " " +
                         stat("instructions_executed") + "\n"),
              std::string::npos)
        << o.err;
    std::remove(coverage.c_str());
    std::remove(profile.c_str());
}

TEST(RanvaleEmu, CoverageAndProfileNeedTheLineTableAndAWritableFile)
{
    struct Case {
        std::string args;
        int status;
        const char *says;
    };
    // The same output name is used by the refused coverage and profile cases and is not removed
    // between them, so the check at the end covers them together.
    const std::string file = scratch("refused.info"), stripped = scratch("no_lines.elf");
    ASSERT_EQ(std::system(("'" RANVALE_ARM_STRIP "' -o '" + stripped + "' '" RANVALE_IMAGE_ELF "'").c_str()), 0);
    const Case cases[] = {
        // Before the run: nothing shown, nothing written.
        {"--coverage '" + file + "' --elf '" + imagePath(".hex") + "'", 2, "ranvale_emu: --coverage: "},
        {"--profile '" + file + "' --elf '" + imagePath(".bin") + "'", 2, "ranvale_emu: --profile: "},
        {"--coverage '" + file + "' --elf '" + stripped + "'", 2, "ranvale_emu: --coverage: "},
        {"--coverage /nonexistent/run.info", 2, "ranvale_emu: --coverage: cannot write '/nonexistent/run.info'"},
        {"--coverage '" + file + "' --vcd /nonexistent/run.vcd", 2, "ranvale_emu: --vcd: "},
        // After it: a lost write is a fault, said first, the run's report after it.
        {"--profile /dev/full", 1, "ranvale_emu: --profile: writing '/dev/full' failed: No space left on device\n"},
        {"--coverage /dev/full", 1, "ranvale_emu: --coverage: writing '/dev/full' failed: No space left on device\n"},
    };
    for (const Case &c : cases) {
        const ProgramRun o = run("--lines 1 " + c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        EXPECT_EQ(o.err.rfind(c.says, 0), 0u) << o.err;
        // This is where the second line begins. For a refused run it must equal the length of the
        // text, which means nothing follows. For a failed write the run's report has to start
        // exactly there, after the error.
        const size_t firstEnd = o.err.find('\n') + 1;
        if (c.status == 2) EXPECT_EQ(firstEnd, o.err.size()) << "one line: " << o.err;
        else EXPECT_EQ(o.err.find("ranvale_emu: 1 line in ", firstEnd), firstEnd) << "the report follows: " << o.err;
        // Lines are shown exactly when the run took place: refusal with status 2 comes before the
        // first line, while a write to /dev/full fails after the board has run.
        EXPECT_EQ(o.out.empty(), c.status == 2) << o.out;
    }
    std::remove(stripped.c_str());
    // Opening for reading does not create the file, so a failed open shows that it was not there.
    std::ifstream written(file);
    EXPECT_FALSE(written.good()) << "a refused run created " << file;
}

}  // namespace
