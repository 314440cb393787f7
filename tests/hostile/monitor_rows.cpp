// ranvale_monitor's rows: replays and streams that grew without bound or never ended, times a
// capture may not carry, outputs that would overwrite each other, and a run's own end mid-line.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "hostile_inputs.h"

namespace hostile {

namespace {

const std::string kMagic = "# ranvale_monitor capture\n";
// A distance line as the board sends it.
const std::string kLine = std::string("\r\n P1 Obj1 Distance (m): \0\0\0\0\0", 30) + "1.19981";

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A timed capture whose second row carries `time`.
std::string withTime(const std::string &time)
{
    return kMagic + "# start 0\n1.0 " + hex(kLine) + "\n" + time + " 0d0a\n";
}

Row monitor(const std::string &name, std::vector<std::string> args)
{
    return Row(name).run(RANVALE_MONITOR_PATH, "ranvale_monitor", std::move(args));
}

}  // namespace

std::vector<Row> monitorRows()
{
    std::vector<Row> rows = {
        // It read the device whole before replaying it, until 4 GB and an abort.
        monitor("monitor_replay_of_a_device", {"--replay", "/dev/zero"})
            .fails(2, "--replay /dev/zero: a device, not a capture file")
            .memory(50),
        // A plot point was kept for every 37 bytes of noise, --plot or not: 330 MB in 30 s.
        monitor("monitor_zeros_on_standard_input", {"--lines", "3", "-"})
            .make([](const std::string &dir) { (void)symlink("/dev/zero", (dir + "/zeros").c_str()); })
            .input("zeros")
            .discardOutput()
            .interrupt(SIGINT, 8)
            .fails(1, "lines 0, malformed")
            .memory(40),
        // A sparse 100 MB file of zeros, once read whole into memory.
        monitor("monitor_replay_of_a_large_file", {"--replay", "{dir}/large.bin"})
            .make([](const std::string &dir) {
                const int fd = open((dir + "/large.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0 && ftruncate(fd, 100 << 20) == 0) close(fd);
            })
            .discardOutput()
            .fails(1, "lines 0, malformed")
            .memory(40),
        monitor("monitor_capture_row_without_end", {"--replay", "{dir}/long.cap"})
            .make([](const std::string &dir) { writeFile(dir + "/long.cap", kMagic + std::string(10 << 20, '0')); })
            .fails(2, "long.cap:2: a row longer than")
            .memory(60),
        monitor("monitor_capture_start_1e300", {"--replay", "{dir}/start.cap"})
            .file("start.cap", kMagic + "# start 1e300\n1.0 0d0a\n")
            .fails(2, "start.cap:2: start time is not a plain number"),
        // Once paced for ever.
        monitor("monitor_pace_to_an_infinite_time", {"--pace", "--replay", "{dir}/inf.cap"})
            .file("inf.cap", withTime("inf"))
            .fails(2, "inf.cap:4: expected seconds")
            .within(10),
        monitor("monitor_csv_and_record_in_one_file",
                {"--replay", "{dir}/run.cap", "--csv", "{dir}/out", "--record", "{dir}/./out"})
            .file("run.cap", withTime("2.0"))
            .fails(2, "/./out' is --csv's file too"),
        // A link to a file yet to be made once passed for a file of its own: both wrote into it.
        monitor("monitor_record_through_a_link_to_the_csv",
                {"--replay", "{dir}/run.cap", "--csv", "{dir}/out", "--record", "{dir}/link"})
            .file("run.cap", withTime("2.0"))
            .make([](const std::string &dir) { (void)symlink("out", (dir + "/link").c_str()); })
            .fails(2, "/link' is --csv's file too"),
        monitor("monitor_record_onto_the_replay", {"--replay", "{dir}/run.cap", "--record", "{dir}/run.cap"})
            .file("run.cap", withTime("2.0"))
            .fails(2, "run.cap' is --replay's file too"),
        monitor("monitor_csv_with_an_empty_name", {"--csv", "", "-"}).fails(2, "--csv: '' is not a file name"),
        // The duration ends the replay with the second line under way: left, no fault.
        monitor("monitor_duration_ends_mid_line", {"--duration", "3", "--replay", "{dir}/run.cap"})
            .file("run.cap", kMagic + "# start 0\n1.0 " + hex(kLine + kLine.substr(0, 20)) + "\n5.0 " +
                                 hex(kLine.substr(20)) + "\n")
            .ends(0, "left mid-line (20 bytes)")
            .fails(0, "lines 1, malformed 0"),
    };
    // The terminal's hang-up once killed the run with no report (and no plot).
    for (const auto &[name, sig] : {std::pair<std::string, int>{"term", SIGTERM}, {"hup", SIGHUP}}) {
        rows.push_back(monitor("monitor_sig" + name + "_ends_the_run", {"-"})
                           .make([](const std::string &dir) { (void)symlink("/dev/zero", (dir + "/zeros").c_str()); })
                           .input("zeros")
                           .discardOutput()
                           .interrupt(sig, 1)
                           .fails(1, "lines 0, malformed"));
    }
    // The JSON once held "seconds":nan and a host time from an unset clock.
    for (const char *time : {"nan", "inf", "0x1p3", "1e300", "-1"}) {
        std::string name = std::string("monitor_capture_time_") + time;
        for (char &c : name)
            if (c == '-') c = 'm';
        rows.push_back(monitor(name, {"--json", "--replay", "{dir}/t.cap"})
                           .file("t.cap", withTime(time))
                           .fails(2, "t.cap:4: expected seconds (a plain number, at most 1e9)"));
    }
    return rows;
}

}  // namespace hostile
