// Signals a user or a supervisor sends the programs that run the firmware: each run ends with its
// report and its files complete, and the shell's 128 + the signal. Every row waits for the state it
// signals in (a line shown, a handler installed, a child started) before it sends, never for a time.
#include <csignal>
#include <string>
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
    return rows;
}

}  // namespace hostile
