// ranvale_check's rows: captures that crashed it, ran for the span they claimed instead of what
// they hold, grew without bound, or were refused for a wrong reason.
#include <filesystem>
#include <string>
#include <vector>

#include "hostile_inputs.h"
#include "zip_writer.h"

namespace hostile {

namespace {

// Builds a table of damaged, oversized or misleading capture files, each paired with the command
// line that reads it and the result it must give. Small builders produce the contents:
// traceWithSignals widens a simulated trace, burstsHoursApart stretches time, and session packs
// metadata and samples into a zip. checkRows joins them into Row objects, giving short contents as
// text and larger ones through a callback that writes into the row's directory. Expected messages
// quote line numbers and sizes, so a change to a shared header or builder can shift the numbers in
// several rows.
const char kHeader[] =
    "$timescale 1 ns $end\n$scope module top $end\n$var wire 1 ! D0 $end\n$var wire 1 \" D1 $end\n"
    "$upscope $end\n$enddefinitions $end\n";

// The simulation's trace with `extra` more one-bit signals declared, of which the first
// `changing` go from 0 to 1 at its second time stamp.
std::string traceWithSignals(int extra, int changing)
{
    // The trace must hold $enddefinitions, and $dumpvars directly followed by a newline, as the
    // insertions below are placed by searching for them. Each search runs on the text as already
    // changed, so earlier insertions cannot leave a stale position.
    std::string vcd = readFile(simTrace());
    std::string declarations = "$scope module extra $end\n", zeros, ones;
    for (int i = 0; i < extra; ++i) {
        // Signal 7 gets the identifier x7 and the name extra7. Each declaration is six words, so
        // 5000 of them put 30000 words into the header.
        declarations += "$var wire 1 x" + std::to_string(i) + " extra" + std::to_string(i) + " $end\n";
        // Signals from `changing` on are declared but get no value at all, which lets a row tell
        // declared signals from changing ones.
        if (i < changing) {
            zeros += "0x" + std::to_string(i) + "\n";
            ones += "1x" + std::to_string(i) + "\n";
        }
    }
    declarations += "$upscope $end\n";
    vcd.insert(vcd.find("$enddefinitions"), declarations);
    // The 10 is the length of "$dumpvars" plus its newline, so the zeros land as the first initial
    // values inside the dump block.
    vcd.insert(vcd.find("$dumpvars\n") + 10, zeros);
    // Searching from $dumpvars skips the time stamp that stands before it. The ones go on the line
    // after the stamp found, so they take effect at that time.
    const size_t second = vcd.find('#', vcd.find("$dumpvars"));
    vcd.insert(vcd.find('\n', second) + 1, ones);
    return vcd;
}

// Named lines whose bursts lie 10^13 ns (almost three hours) apart: days of claimed time, a few
// hundred changes.
std::string burstsHoursApart()
{
    // T has the identifier #, the character that also opens a time stamp. "1#" is therefore a
    // value change, while "#500" is a time.
    std::string vcd =
        "$timescale 1 ns $end\n$var wire 1 ! C $end\n$var wire 1 \" M $end\n$var wire 1 # T $end\n"
        "$enddefinitions $end\n#0\n1!\n0\"\n1#\n";
    uint64_t t = 0;
    for (int burst = 0; burst < 50; ++burst) {
        // C starts at 1 and the 16 edges alternate 0, 1, ..., 1, so it is back at 1 after each
        // burst and all 800 edges are real changes. M is written at edges 0, 4, 8 and 12, together
        // with a falling edge of C.
        for (int edge = 0; edge < 16; ++edge) {
            t += 500;
            vcd += "#" + std::to_string(t) + "\n" + (edge % 2 ? "1" : "0") + "!\n";
            if (edge % 4 == 0) vcd += std::string((burst + edge) % 3 ? "1" : "0") + "\"\n";
        }
        // T is written only after the long gap, so it holds a level for about 10^4 seconds. Fifty
        // gaps add up to 5 * 10^14 ns, close to six days.
        t += 10000000000000ull;
        vcd += "#" + std::to_string(t) + "\n" + (burst % 2 ? "0" : "1") + "#\n";
    }
    // The closing stamp has no change after it; it only extends the capture 1000 ns past the last
    // one.
    return vcd + "#" + std::to_string(t + 1000) + "\n";
}

// `device` is appended inside the [device 1] section, so it must consist of whole key=value lines.
// The capturefile value logic-1 is the stem of the sample entries, which the rows name logic-1-1,
// logic-1-2 and so on.
std::string metadata(const std::string &device)
{
    return "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\nsamplerate=8 MHz\ntotal analog=0\n" +
           device;
}

// Eight one-bit probes fill one byte, hence unitsize=1: with this device text, a byte of logic
// data is one sample.
const std::string kEightProbes =
    "total probes=8\nprobe1=D0\nprobe2=D1\nprobe3=D2\nprobe4=D3\nprobe5=D4\nprobe6=D5\nprobe7=D6\nprobe8=D7\n"
    "unitsize=1\n";

// A session of eight probes whose samples are `logic`.
std::string session(const std::vector<ZipEntry> &logic, const std::string &device = kEightProbes)
{
    // version and metadata take indexes 0 and 1, so the first logic entry is index 2. The
    // overlapping-entries row relies on that number.
    std::vector<ZipEntry> entries{deflated("version", "2"), deflated("metadata", metadata(device))};
    entries.insert(entries.end(), logic.begin(), logic.end());
    return zipFile(entries);
}

// Repeats `pattern` and trims the result to exactly 2^20 bytes. The pattern must not be empty, or
// the loop would not end. The rows pass lengths of 1, 2 and 1024, which divide 2^20, so nothing is
// cut and blocks laid end to end continue the pattern.
std::string mebibyteOf(const std::string &pattern)
{
    std::string block;
    while (block.size() < (1 << 20)) block += pattern;
    return block.substr(0, 1 << 20);
}

// `bytes` is called inside the callback given to make, not here, so listing the rows does not
// itself build the large archives. It is captured by value because the callback can outlive this
// call. The name capture.sr must match in the command and in the write.
Row sessionRow(const std::string &name, std::function<std::string()> bytes)
{
    return Row(name).check({"{dir}/capture.sr"}).make([bytes](const std::string &dir) {
        writeFile(dir + "/capture.sr", bytes());
    });
}

}  // namespace

// Each row gives a command in which {dir} stands for the row's directory, the file to put there,
// and the outcome: `fails` with status 2 for a refused input or command, `ends` with 0 or 1 for a
// check that ran through. `within` and `memory` add limits where the cost matters as much as the
// message.
std::vector<Row> checkRows()
{
    std::vector<Row> rows;
    // --- VCD: the header ------------------------------------------------------------------------
    rows.push_back(Row("vcd_var_without_identifier")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", "$timescale 1ns $end\n$var wire 1 $end\n$enddefinitions $end\n#0\n1!\n")
                       .fails(2, "a.vcd: line 2: $var without its identifier"));
    // With the identifier present, $end now arrives where the name belongs. The row above lacks
    // both words and must be refused for the identifier, the first one missing.
    rows.push_back(Row("vcd_var_without_name")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", "$timescale 1ns $end\n$var wire 1 ! $end\n$enddefinitions $end\n#0\n1!\n")
                       .fails(2, "line 2: $var without its name"));
    // The second $timescale is also zero, which the next row shows to be an error of its own. The
    // expected message is the one about repetition, so that must be noticed first.
    rows.push_back(Row("vcd_timescale_twice")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd",
                             "$timescale 1 ns $end\n$timescale 0 ns $end\n$var wire 1 ! D0 $end\n"
                             "$enddefinitions $end\n#0\n1!\n")
                       .fails(2, "line 2: a second $timescale"));
    rows.push_back(Row("vcd_timescale_zero")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", "$timescale 0 ns $end\n$var wire 1 ! D0 $end\n$enddefinitions $end\n#0\n1!\n")
                       .fails(2, "not a time above zero"));
    // The header is well formed and declares a variable, but a real one, which does not count as a
    // logic channel.
    rows.push_back(Row("vcd_no_logic_signal")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", "$timescale 1 ns $end\n$var real 64 ! v $end\n$enddefinitions $end\n#0\nr1 !\n")
                       .fails(2, "no logic channels in the VCD header"));
    rows.push_back(Row("vcd_cut_in_its_header")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", "$timescale 1 ns $end\n$var wire 1 ! D0 $end\n$comment cut")
                       .fails(2, "$comment without its $end (cut short?)"));
    rows.push_back(Row("vcd_word_past_64_kilobytes")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", "$timescale 1 ns $end\n$var wire 1 " + std::string(100000, 'i') +
                                          " D0 $end\n$enddefinitions $end\n")
                       .fails(2, "line 2: a word of more than 65536 characters"));
    // Both once stopped the header scan at its 4096th word and refused the file for a wrong reason.
    rows.push_back(Row("vcd_five_thousand_signals")
                       .check({"{dir}/a.vcd"})
                       .make([](const std::string &dir) { writeFile(dir + "/a.vcd", traceWithSignals(5000, 0)); })
                       .ends(0, "verdict: every check holds"));
    // The comment holds 20000 words and stands before the whole valid trace, so the header scan
    // has to pass it to reach the first declaration.
    rows.push_back(Row("vcd_long_comment")
                       .check({"{dir}/a.vcd"})
                       .make([](const std::string &dir) {
                           std::string words;
                           for (int i = 0; i < 20000; ++i) words += " word" + std::to_string(i);
                           writeFile(dir + "/a.vcd", "$comment" + words + " $end\n" + readFile(simTrace()));
                       })
                       .ends(0, "verdict: every check holds"));
    // The 108 are the 100 added signals that change plus 8 from the simulation itself. The other
    // 4900 are declared but not counted.
    rows.push_back(Row("vcd_hundred_signals_changing")
                       .check({"{dir}/a.vcd"})
                       .make([](const std::string &dir) { writeFile(dir + "/a.vcd", traceWithSignals(5000, 100)); })
                       .fails(2, "108 logic signals change, more than the 64 a check can take: name the lines"));
    // The same file as above passes once four lines are named: the limit of 64 applies to choosing
    // lines by activity, not to what the file holds.
    rows.push_back(Row("vcd_hundred_signals_changing_lines_named")
                       .check({"--clk", "PA11", "--mosi", "PA18", "--miso", "PA4", "--tx", "PA27", "{dir}/a.vcd"})
                       .make([](const std::string &dir) { writeFile(dir + "/a.vcd", traceWithSignals(5000, 100)); })
                       .ends(0, "verdict: every check holds"));
    // --- VCD: the value changes -----------------------------------------------------------------
    // Once minutes of work: the reader wrote out every nanosecond up to the one time stamp.
    rows.push_back(Row("vcd_one_time_stamp_at_1e13_ns")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", std::string(kHeader) + "#0\n1!\n0\"\n#10000000000000\n0!\n")
                       .within(20)
                       .fails(2, "no SPI clock found by activity"));
    // This is 2^64 - 1, the largest stamp that still fits, so it must parse and then be refused by
    // the capture bound of 2^44. The 10^13 of the row above lies under that bound and gets as far
    // as the search for a clock.
    rows.push_back(Row("vcd_time_stamp_at_the_top_of_64_bits")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", std::string(kHeader) + "#0\n1!\n#18446744073709551615\n0!\n")
                       .within(20)
                       .fails(2, "more than the 17592186044416 a capture may hold"));
    rows.push_back(Row("vcd_time_stamp_past_64_bits")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", std::string(kHeader) + "#0\n1!\n#18446744073709551616\n0!\n")
                       .fails(2, "line 9: time stamp '#18446744073709551616' is not a decimal of at most 64 bits"));
    rows.push_back(Row("vcd_named_lines_hours_apart")
                       .check({"--clk", "C", "--mosi", "M", "--tx", "T", "{dir}/a.vcd"})
                       .make([](const std::string &dir) { writeFile(dir + "/a.vcd", burstsHoursApart()); })
                       .within(20)
                       .ends(1, "FAIL           link.uart      0.0 baud"));
    rows.push_back(Row("vcd_time_going_back")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", std::string(kHeader) + "#0\n1!\n#20\n0!\n#10\n1!\n")
                       .fails(2, "line 11: time stamp #10 before #20"));
    // The file ends within the stamp, so #15 reads as a step back from #1500. Being the last word
    // earns it the hint about a cut; the #10 of the row above is followed by a change and gets
    // none.
    rows.push_back(Row("vcd_cut_inside_a_time_stamp")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", std::string(kHeader) + "#0\n1!\n#1500\n0!\n#15")
                       .fails(2, "line 11: time stamp #15 before #1500 (its last word: cut short?)"));
    rows.push_back(Row("vcd_undeclared_identifier")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", std::string(kHeader) + "#0\n1!\n1?\n")
                       .fails(2, "line 9: value change of '?', an identifier no $var declares"));
    rows.push_back(Row("vcd_garbage_among_the_changes")
                       .check({"{dir}/a.vcd"})
                       .file("a.vcd", std::string(kHeader) + "#0\n1!\nhello\n")
                       .fails(2, "line 9: 'hello' is neither a time stamp nor a value change"));
    // --- sigrok sessions --------------------------------------------------------------------------
    // Once 13 s of making channels, from 453 bytes.
    rows.push_back(sessionRow("sr_hundred_thousand_probes", [] {
                       // 12500 bytes are exactly 100000 bits, so unitsize agrees with the probe
                       // count and the count alone is the reason to refuse.
                       return session({deflated("logic-1-1", std::string(64, '\0'))},
                                      "total probes=100000\nprobe1=D0\nunitsize=12500\n");
                   }).fails(2, "the session holds 100000 logic channels, more than the 64 a capture may hold"));
    // Eight channels need one byte per sample, not 100000, and the 64 bytes of data would not fill
    // even one such sample.
    rows.push_back(sessionRow("sr_unitsize_past_the_channels", [] {
                       return session({deflated("logic-1-1", std::string(64, '\0'))},
                                      "total probes=8\nprobe1=D0\nunitsize=100000\n");
                   }).fails(2, "unitsize 100000"));
    rows.push_back(sessionRow("sr_metadata_bomb", [] {
                       // 1 + 1022 + 1 makes 1024 bytes, so lines stay whole across the 512
                       // repeated blocks. Together they unpack to the 536870912 bytes in the
                       // message, 512 times the bound.
                       const std::string line = "#" + std::string(1022, 'x') + "\n";
                       std::vector<ZipEntry> entries{deflated("version", "2"),
                                                     repeated("metadata", mebibyteOf(line), 512),
                                                     deflated("logic-1-1", std::string(64, '\0'))};
                       return zipFile(entries);
                   }).fails(2, "its metadata entry unpacks to 536870912 bytes, more than the 1048576"));
    // Half a megabyte that unpacks to 512 MB of samples, each one a change: once past 4 GB.
    rows.push_back(
        sessionRow("sr_sample_bomb",
                   [] { return session({repeated("logic-1-1", mebibyteOf(std::string("\x00\x01", 2)), 512)}); })
            .memory(250)
            .fails(2, "more than 4194304 level changes, more than a capture may hold"));
    rows.push_back(sessionRow("sr_entries_overlapping", [] {
                       std::vector<ZipEntry> logic{repeated("logic-1-1", mebibyteOf(std::string(1, '\0')), 64)};
                       for (int i = 2; i <= 9; ++i) {
                           ZipEntry again = logic[0];
                           again.name = "logic-1-" + std::to_string(i);
                           // All nine directory entries point at one stretch of packed data, so
                           // the session claims nine times 64 MiB while storing it once.
                           again.sameDataAs = 2;  // the first logic entry, after version and metadata
                           logic.push_back(again);
                       }
                       return session(logic);
                   }).fails(2, "its zip entries overlap"));
    rows.push_back(sessionRow("sr_declares_past_the_samples_bound", [] {
                       ZipEntry logic = deflated("logic-1-1", std::string(64, '\0'));
                       // 2^45 is twice the bound of 2^44 samples. At one byte per sample the
                       // declared size is also the sample count, so the file can be refused on its
                       // directory, whatever the 64 real bytes hold.
                       logic.size = uint64_t(1) << 45;
                       return session({logic});
                   }).fails(2, "it declares 35184372088832 samples, more than the 17592186044416"));
    rows.push_back(sessionRow("sr_unpacks_past_its_declared_size", [] {
                       ZipEntry logic = repeated("logic-1-1", mebibyteOf(std::string(1, '\0')), 8);
                       // The opposite lie to the row above: 8 MiB of samples behind a declared
                       // size of 1000, which shows up only while unpacking.
                       logic.size = 1000;
                       return session({logic});
                   }).fails(2, "its samples run past the sizes its zip directory declares"));
    rows.push_back(sessionRow("sr_packed_by_another_method", [] {
                       ZipEntry logic = deflated("logic-1-1", std::string(64, '\0'));
                       // Only the method number is changed after packing; the data stays as
                       // `deflated` made it.
                       logic.method = 12;
                       return session({logic});
                   }).fails(2, "entry logic-1-1 is packed by zip method 12"));
    // --- CSV ----------------------------------------------------------------------------------------
    // Once GLib's attempt at 26 GB and a SIGTRAP, from 100 KB.
    rows.push_back(Row("csv_fifty_thousand_columns")
                       .check({"{dir}/a.csv"})
                       .make([](const std::string &dir) {
                           std::string row;
                           // The first column has no comma, so the row is 99999 characters long.
                           // That is also past the 65536 a line may have, yet the column count is
                           // the reason expected.
                           for (int i = 0; i < 50000; ++i) row += i ? ",1" : "1";
                           writeFile(dir + "/a.csv", "; samplerate: 1 MHz\n" + row + "\n");
                       })
                       .fails(2, "line 2 has 50000 columns, more than the 64 channels a capture may hold"));
    // libsigrok held every line before its first one at once, ~40 times their size: 350 MB from 8 MB.
    for (const auto &[name, line] : {std::pair<std::string, std::string>{"empty_lines", "\n"}, {"comments", ";\n"}}) {
        // A lambda cannot capture a structured binding in C++17, so the line is copied to a plain
        // variable, which the callback then holds by value.
        const std::string each = line;
        rows.push_back(Row("csv_" + name + "_before_the_samples")
                           .check({"{dir}/a.csv"})
                           .make([each](const std::string &dir) {
                               std::string text = "; samplerate: 8 MHz\n";
                               while (text.size() < (8 << 20)) text += each;
                               // The two sample rows at the end show that reading got through the
                               // 8 MiB of filler: only with samples in hand can the missing SPI
                               // clock be the complaint.
                               writeFile(dir + "/a.csv", text + "1,0\n0,1\n");
                           })
                           .memory(60)
                           .fails(2, "no SPI clock found by activity"));
    }
    rows.push_back(Row("csv_line_without_end")
                       .check({"{dir}/a.csv"})
                       .make([](const std::string &dir) {
                           writeFile(dir + "/a.csv", "; samplerate: 8 MHz\n1,0\n" + std::string(20 << 20, '1'));
                       })
                       .memory(40)
                       .fails(2, "a.csv: line 3 is longer than 65536 characters"));
    // The rate comes from the command line because the file is nothing but newlines. That leaves
    // the lack of samples as the one reason to refuse it.
    rows.push_back(Row("csv_without_samples")
                       .check({"--samplerate", "8000000", "{dir}/a.csv"})
                       .make([](const std::string &dir) { writeFile(dir + "/a.csv", std::string(8 << 20, '\n')); })
                       .memory(60)
                       .fails(2, "a.csv: no line of samples in the CSV"));
    // 1e300 is a readable floating-point number, so parsing succeeds and a check on its range has
    // to refuse it.
    rows.push_back(Row("csv_sample_rate_past_any")
                       .check({"{dir}/a.csv"})
                       .file("a.csv", "; samplerate: 1e300 Hz\n0,1\n1,0\n")
                       .fails(2, "is not a sample rate"));
    // --- Wiring and files -----------------------------------------------------------------------
    rows.push_back(Row("two_lines_on_one_channel")
                       .check({"--clk", "PA11", "--mosi", "PA11", "{dir}/sim.sr"})
                       .make([](const std::string &dir) { writeFile(dir + "/sim.sr", readFile(simSession())); })
                       .fails(2, "--clk PA11 and --mosi PA11 name one channel for two lines"));
    // The folder carries the .vcd ending, so the name alone looks like a capture and the refusal
    // must come from what the path is.
    rows.push_back(Row("capture_is_a_folder")
                       .check({"{dir}/folder.vcd"})
                       .make([](const std::string &dir) { std::filesystem::create_directories(dir + "/folder.vcd"); })
                       .fails(2, "folder.vcd: not a file"));
    return rows;
}

}  // namespace hostile
