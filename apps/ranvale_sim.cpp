// Runs the firmware's own main on the simulated board against the Sonvira chip model and shows
// the distance lines it sends on its UART.
#include <cstdio>
#include <optional>
#include <string>

#include "apps/program.h"
#include "apps/run_options.h"
#include "apps/run_outputs.h"
#include "apps/scenario_mode.h"
#include "apps/stop_signals.h"
#include "protocol/timing.h"
#include "sim/run_engine.h"

// Options are registered first, and the work sits in the lambda passed to program.run, which reads
// setup and scenarioOptions by reference once they are filled. Inside it the order matters: signal
// handling, scenario, engine, callbacks, output files, then the run. After the run the traces are
// finished and standard output is checked before the report is printed, so a failed write can
// still be entered in that report and in the exit status.
int main(int argc, char **argv)
{
    apps::Program program(
        "ranvale_sim",
        "Usage: ranvale_sim [options]\n"
        "Runs the firmware's main on the simulated board, with the Sonvira chip model on its SPI bus,\n"
        "and stops after N distance lines. Times are virtual: the board's " +
            std::to_string(protocol::kCpuHz / 1000000) + " MHz clock.\n",
        std::string(apps::kDisplayHelp) +
            "\nAt the end a summary goes to standard error (with --raw only after a fault or an interrupt):\n"
            "lines, protocol errors the chip model counted, SPI overruns and early result requests, register\n"
            "use the part forbids (configuration written while enabled, read-only, unkeyed or unpowered\n"
            "writes), and each fault that stopped the run: an access to a register no model has, no distance\n"
            "line for " +
            apps::shown(sim::kWatchdogSeconds) +
            " s of virtual time, main returning, a failed write. Ctrl-C, SIGTERM or SIGHUP end the\n"
            "run as its last line would, the trace closed and the summary printed. Exit status: 0 when all\n"
            "lines came with no register use the part forbids, 1 after a fault or such a use, 2 for a bad\n"
            "option, 128 + the signal after an interrupt (130 for Ctrl-C).\n");
    sim::RunSetup setup;
    apps::addRunOptions(program, setup);
    apps::ScenarioOptions scenarioOptions;
    apps::addScenarioOptions(program, scenarioOptions);
    return program.run(argc, argv, [&] {
        apps::stopOnSignals();
        apps::ScenarioMode scenario(program, scenarioOptions);
        // A status from open ends the program here, before an engine or an output file exists.
        if (scenario.active())
            if (const std::optional<int> status = scenario.open(setup)) return *status;
        std::string error;
        sim::RunEngine engine;
        // Declared after engine because it is built from the engine's board and chip; destruction
        // runs in reverse, so outputs goes first.
        apps::RunTraceOutputs outputs(setup, engine.board(), engine.chip());

        setup.keepLogs = false;  // everything is shown as it comes
        setup.interrupt = apps::stopRequest();
        if (setup.outputs.raw) {
            setup.onUartByte = [](const sim::TimedByte &b) {
                std::fputc(b.value, stdout);
                apps::stopIfOutputFailed();
            };
            // The bytes have already gone out through onUartByte, so a finished line serves here
            // just as the moment to collect the frames.
            setup.onLine = [&](const protocol::DistanceLine &) { outputs.collect(); };
        } else {
            setup.onLine = [&](const protocol::DistanceLine &line) {
                outputs.collect();  // the frames of the pass come before its line
                std::printf("%s\n", protocol::displayLine(line).c_str());
                // Without the flush a pipe would hold lines back, and a failed write could go
                // unnoticed by the check that follows.
                std::fflush(stdout);
                apps::stopIfOutputFailed();
            };
        }

        if (scenario.active()) {
            // Comes after the callbacks, keepLogs and interrupt are set, so the scenario works on
            // a setup that already holds them.
            scenario.configure(setup);
            scenario.watch(engine.board());
        }
        // Opened before the run starts, so an unusable output file costs no simulation and ends
        // with status 2.
        if (!outputs.open(error)) return program.fail(error, 2);

        sim::RunReport report = engine.run(setup);
        // An output that failed stopped the run there: said first, then the report all the same.
        const bool traced = outputs.finish(error);
        if (!traced) program.fail(error, 1);
        const bool shown = program.outputWritten();
        // One reason is passed on: a trace failure takes precedence over a failed standard output.
        sim::reportFailedOutput(report, !traced ? error : !shown ? "writing standard output failed" : "",
                                apps::stopSignal() != 0);
        // With --raw a clean run says nothing unless faults were injected; a fault is always reported.
        if (!setup.outputs.raw || !report.finished() || report.faultsPlanned || !traced || !shown)
            std::fprintf(stderr, "ranvale_sim: %s", sim::formatReport(report).c_str());
        // With a scenario the exit status is its own to decide; the checks below apply to plain
        // runs.
        if (scenario.active())
            return scenario.finish(report, !traced ? error : !shown ? "writing standard output failed" : "");
        if (!traced || !shown) return 1;
        // Output failures were handled above and win over a signal. SIGTERM, signal 15, gives 143.
        if (report.interrupted()) return 128 + apps::stopSignal();
        return report.sound() ? 0 : 1;
    });
}
