// Signals a user or a supervisor sends the programs that run the firmware: each run ends with its
// report and its files complete, and the shell's 128 + the signal. Every row waits for the state it
// signals in (a line shown, a handler installed, a child started) before it sends, never for a time.
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "hostile_inputs.h"

namespace hostile {

namespace {

// Ten runs of the program ($0, its folder $1) under GNU timeout with signal $2 and status $3: once
// the first line is shown, timeout is told its time is up (SIGALRM, as its own timer does) and
// signals the program and then its process group. Every run must print its report, say it was
// interrupted, and leave the trace whole: complete lines, its last time
// within the pass before the report's (the emulator's board clock may lag its core's cycles).
const char kUnderTimeout[] = R"sh(
prog=$0 dir=$1 sig=$2 want=$3
for run in 1 2 3 4 5 6 7 8 9 10; do
    rm -f "$dir/out" "$dir/err" "$dir/t.vcd"
    timeout --preserve-status -s "$sig" 600 "$prog" --lines 0 --vcd "$dir/t.vcd" > "$dir/out" 2> "$dir/err" & t=$!
    until [ -s "$dir/out" ] || ! kill -0 $t 2> /dev/null; do sleep 0.01; done
    kill -ALRM $t
    wait $t; status=$?
    seconds=$(sed -n 's/^[a-z_]*: [0-9]* lines* in \([0-9.]*\) s of virtual time.*; interrupted$/\1/p' "$dir/err")
    end=$(grep '^#[0-9]' "$dir/t.vcd" | tail -n 1 | sed -n 's/^#\([0-9]*\)$/\1/p')
    [ "$(tail -c 1 "$dir/t.vcd" | od -An -c | tr -d ' ')" = '\n' ] || end=
    if [ "$status" != "$want" ] || [ -z "$seconds" ] || [ -z "$end" ] ||
        ! awk -v s="$seconds" -v e="$end" 'BEGIN { d = s - e / 1e9; exit !(d > -0.0015 && d < 1.75) }'; then
        echo "${prog##*/}: run $run of 10: status $status, report at '$seconds' s, trace's last time '$end' ns" >&2
        cat "$dir/err" >&2
        exit 99
    fi
done
cat "$dir/err" >&2
exit $status
)sh";

// `caught PID N PROGRAM`: process PID runs PROGRAM (not the shell's fork before its exec, whose
// handlers are the shell's) and has a handler of its own for signal N (its mask in /proc).
const char kCaught[] = R"sh(
caught() {
    [ "$(readlink -f "/proc/$1/exe")" = "$(readlink -f "$3")" ] || return 1
    mask=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$1/status" 2> /dev/null)
    [ -n "$mask" ] && [ $(((0x$mask >> ($2 - 1)) & 1)) = 1 ]
}
# `ready PID N PROGRAM`: waits until it has (at most 20 s, for a build that never installs one).
ready() {
    n=0
    until caught "$1" "$2" "$3" || [ $n -ge 2000 ]; do sleep 0.01; n=$((n + 1)); done
}
)sh";

// ranvale_check ($0) on a trace of 1000 lines that ranvale_sim ($1) makes in folder $2, sent signal
// $3 (its number $4) once its handler is in place, a second or more of checking still ahead.
const std::string kCheckInterrupted = std::string(kCaught) + R"sh(
"$1" --lines 1000 --vcd "$2/long.vcd" > /dev/null 2>&1 || exit 98
"$0" "$2/long.vcd" > /dev/null 2> "$2/err" & c=$!
ready $c $4 "$0"
kill -$3 $c
wait $c; status=$?
cat "$2/err" >&2
exit $status
)sh";

// The program ($0) run until stopped as nohup starts it (SIGHUP ignored), sent a hang-up and then
// SIGTERM once it catches that: the one it ends by says which it took.
const std::string kNohup = std::string(kCaught) + R"sh(
trap '' HUP
"$0" --lines 0 > /dev/null 2> "$1/err" & p=$!
ready $p 15 "$0"
kill -HUP $p
kill -TERM $p
wait $p; status=$?
cat "$1/err" >&2
exit $status
)sh";

// The program ($0) reads a scenario from FIFO $1/s.yaml; once it waits there, the file $1/text
// is written into it.
const char kLateWriter[] = R"sh(
mkfifo "$1/s.yaml" || exit 98
"$0" --scenario "$1/s.yaml" > /dev/null 2> "$1/err" & p=$!
self=$(readlink -f "$0")
until [ "$(readlink -f /proc/$p/exe)" = "$self" ] && [ "$(sed -n 's/.*) \(.\).*/\1/p' /proc/$p/stat)" = S ]; do
    kill -0 $p 2> /dev/null || break
    sleep 0.01
done
cat "$1/text" > "$1/s.yaml"
wait $p; status=$?
cat "$1/err" >&2
exit $status
)sh";

// The program ($0) runs the scenario $1/s.yaml, its scratch folder in $1; once its checker runs,
// the checker is stopped (it cannot finish before the signal is in), and `$2` is sent: "term" to
// the program, "int" to the whole group as Ctrl-C does, "int int" a second Ctrl-C a second after
// the first, which ends the program at once. The checker goes on once the signal is pending for it
// (handed on by the program, or at most 10 s for a build that never hands it on). The scratch
// folder must be gone however the program ended.
const std::string kSignalDuringCheck = std::string(kCaught) + R"sh(
pending() {
    for field in ShdPnd SigPnd; do
        mask=$(sed -n "s/^$field:[[:space:]]*//p" "/proc/$1/status" 2> /dev/null)
        [ -n "$mask" ] && [ $(((0x$mask >> ($2 - 1)) & 1)) = 1 ] && return 0
    done
    return 1
}
trap '' INT
TMPDIR="$1" "$0" --scenario "$1/s.yaml" > /dev/null 2> "$1/err" & p=$!
c=
until [ -n "$c" ] || ! kill -0 $p 2> /dev/null; do
    for f in $(grep -l "^PPid:[[:space:]]*$p\$" /proc/[0-9]*/status 2> /dev/null); do
        grep -q "^Name:[[:space:]]*ranvale_check\$" "$f" && { c=${f%/status}; c=${c#/proc/}; }
    done
    [ -n "$c" ] || sleep 0.01
done
[ -n "$c" ] || { echo "ranvale: the checker never ran" >&2; cat "$1/err" >&2; exit 96; }
kill -STOP $c
# Stopped before the signal comes: a stop and an interrupt both pending are taken lowest first, so
# a checker not yet scheduled would take the interrupt and never stop.
n=0
until [ "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$c/status" 2> /dev/null)" = T ] || [ $n -ge 1000 ]; do
    sleep 0.01; n=$((n + 1))
done
case $2 in
term) kill -TERM $p; sig=15 ;;
*) kill -INT -$$; sig=2 ;;  # the row runs the shell as its group's leader
esac
n=0
until pending $c $sig || [ $n -ge 1000 ]; do sleep 0.01; n=$((n + 1)); done
if [ "$2" = "int int" ]; then
    sleep 1.2  # a second Ctrl-C, as a person's comes: a second or more after the first
    kill -INT $p
    wait $p; status=$?
    kill -CONT $c
else
    kill -CONT $c
    wait $p; status=$?
fi
left=$(ls -d "$1"/ranvale_scenario.* 2> /dev/null)
[ -z "$left" ] || { echo "ranvale: left behind: $left" >&2; exit 97; }
cat "$1/err" >&2
exit $status
)sh";

const char kScenario[] = "duration: 5\nexpect: [{name: a line, appears: Distance}]\n";

// Makes FIFO `name` in the row's folder.
std::function<void(const std::string &)> fifo(const std::string &name)
{
    return [name](const std::string &dir) { (void)mkfifo((dir + "/" + name).c_str(), 0644); };
}

}  // namespace

std::vector<Row> signalRows()
{
    std::vector<Row> rows;
    for (const auto &[program, name] : {std::pair{RANVALE_SIM_PATH, "ranvale_sim"}, {RANVALE_EMU_PATH, "ranvale_emu"}}) {
        const std::string tag = std::string(name).substr(8);  // sim, emu
        for (const auto &[sig, number] : {std::pair<std::string, int>{"TERM", SIGTERM}, {"INT", SIGINT}}) {
            // The duplicate from the group once ended the program at once: no report, the trace cut.
            rows.push_back(Row(tag + "_under_timeout_sig" + (sig == "TERM" ? "term" : "int"))
                               .run("/bin/sh", name,
                                    {"-c", kUnderTimeout, program, "{dir}", sig, std::to_string(128 + number)})
                               .reports(128 + number, "; interrupted")
                               .within(120));
        }
    }
    // A FIFO with no writer: open() slept for ever, the handlers' flag unseen, the signal lost.
    rows.push_back(Row("sim_scenario_fifo_without_writer")
                       .run(RANVALE_SIM_PATH, "ranvale_sim", {"--scenario", "{dir}/s.yaml"})
                       .make(fifo("s.yaml"))
                       .interruptWhenWaiting(SIGTERM)
                       .fails(128 + SIGTERM, "s.yaml: interrupted by SIGTERM while waiting for its writer")
                       .within(20));
    rows.push_back(Row("emu_scenario_fifo_without_writer")
                       .run(RANVALE_EMU_PATH, "ranvale_emu", {"--scenario", "{dir}/s.yaml"})
                       .make(fifo("s.yaml"))
                       .interruptWhenWaiting(SIGHUP)
                       .fails(128 + SIGHUP, "s.yaml: interrupted by SIGHUP while waiting for its writer")
                       .within(20));
    for (const auto &[program, name, sig] : {std::tuple{RANVALE_SIM_PATH, "ranvale_sim", SIGINT},
                                             {RANVALE_EMU_PATH, "ranvale_emu", SIGTERM}}) {
        rows.push_back(Row(std::string(name).substr(8) + "_scenario_scene_fifo_without_writer")
                           .run(program, name, {"--scenario", "{dir}/s.yaml"})
                           .file("s.yaml", "duration: 5\nscene: scene.csv\nexpect: [{name: a, appears: x}]\n")
                           .make(fifo("scene.csv"))
                           .interruptWhenWaiting(sig)
                           .fails(128 + sig, "/scene.csv: interrupted by SIG" + std::string(sig == SIGINT ? "INT" : "TERM"))
                           .within(20));
    }
    rows.push_back(Row("sim_scene_fifo_without_writer")
                       .run(RANVALE_SIM_PATH, "ranvale_sim", {"--scene", "{dir}/scene.csv"})
                       .make(fifo("scene.csv"))
                       .interruptWhenWaiting(SIGINT)
                       .fails(128 + SIGINT, "scene.csv: interrupted by SIGINT while waiting for its writer")
                       .within(20));
    for (const auto &[sig, tag] : {std::pair{SIGINT, "INT"}, {SIGTERM, "TERM"}}) {
        std::string lower = tag;
        for (char &c : lower) c = static_cast<char>(c - 'A' + 'a');
        rows.push_back(Row("monitor_replay_fifo_without_writer_sig" + lower)
                           .run(RANVALE_MONITOR_PATH, "ranvale_monitor", {"--replay", "{dir}/run.cap"})
                           .make(fifo("run.cap"))
                           .interruptWhenWaiting(sig)
                           .fails(128 + sig, "run.cap: interrupted by SIG" + std::string(tag) + " while waiting for its writer")
                           .within(20));
    }
    // The wait ends on a writer too, and pipes are read as ever.
    // A hang-up ended a run that nohup had started to ignore it.
    for (const auto &[program, name] : {std::pair{RANVALE_SIM_PATH, "ranvale_sim"}, {RANVALE_EMU_PATH, "ranvale_emu"}})
        rows.push_back(Row(std::string(name).substr(8) + "_under_nohup_ignores_a_hang_up")
                           .run("/bin/sh", name, {"-c", kNohup, program, "{dir}"})
                           .reports(128 + SIGTERM, "; interrupted"));
    rows.push_back(Row("emu_scenario_fifo_whose_writer_comes_late")
                       .run("/bin/sh", "ranvale_emu", {"-c", kLateWriter, RANVALE_EMU_PATH, "{dir}"})
                       .file("text", kScenario)
                       .reports(0, "2 of 2 met"));
    rows.push_back(Row("sim_scenario_from_a_pipe_on_standard_input")
                       .run("/bin/sh", "ranvale_sim",
                            {"-c", "cat \"$1/s.yaml\" | \"$0\" --scenario /dev/stdin > /dev/null", RANVALE_SIM_PATH, "{dir}"})
                       .file("s.yaml", kScenario)
                       .reports(0, "2 of 2 met"));
    rows.push_back(Row("sim_scenario_through_process_substitution")
                       .run("/bin/bash", "ranvale_sim",
                            {"-c", "\"$0\" --scenario <(cat \"$1/s.yaml\") > /dev/null", RANVALE_SIM_PATH, "{dir}"})
                       .file("s.yaml", kScenario)
                       .reports(0, "2 of 2 met"));

    // A signal while the checker ran: SIGTERM was ignored (exit 0, all met), Ctrl-C gave exit 1
    // ("1 in error"), and a second Ctrl-C left the scratch folder behind.
    const std::string checked = "duration: 600\nexpect: [{name: trace, check: all}]\n";
    for (const auto &[program, name, how, status] :
         {std::tuple{RANVALE_SIM_PATH, "ranvale_sim", "term", 128 + SIGTERM}, {RANVALE_EMU_PATH, "ranvale_emu", "int", 128 + SIGINT},
          {RANVALE_SIM_PATH, "ranvale_sim", "int int", 128 + SIGINT}}) {
        std::string tag = how;
        for (char &c : tag)
            if (c == ' ') c = '_';
        Row row = Row(std::string(name).substr(8) + "_scenario_sig" + tag + "_while_the_checker_runs")
                      .run("/bin/sh", name, {"-c", kSignalDuringCheck, program, "{dir}", how})
                      .file("s.yaml", checked)
                      .within(120);
        if (std::string(how) == "int int") row.reports(status, " lines in ");  // ended at once, the run's report out
        else row.reports(status, std::string("trace: not decided: ranvale_check was interrupted by SIG") +
                                     (std::string(how) == "term" ? "TERM" : "INT"));
        rows.push_back(row);
    }

    // It died by the default action, with nothing said.
    for (const auto &[sig, number] : {std::pair<std::string, int>{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}}) {
        std::string lower = sig;
        for (char &c : lower) c = static_cast<char>(c - 'A' + 'a');
        rows.push_back(Row("check_interrupted_by_sig" + lower)
                           .run("/bin/sh", "ranvale_check",
                                {"-c", kCheckInterrupted, RANVALE_CHECK_PATH, RANVALE_SIM_PATH, "{dir}", sig,
                                 std::to_string(number)})
                           .fails(128 + number, "ranvale_check: interrupted by SIG" + sig));
    }
    return rows;
}

}  // namespace hostile
