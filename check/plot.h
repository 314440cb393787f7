// One pass of a checked capture as a timing picture: the whole pass, then the burst-and-listen
// frame, the result request with its reply and one UART character drawn from the samples, the
// bytes and the measured gaps labelled.
#ifndef CHECK_PLOT_H
#define CHECK_PLOT_H

#include <string>
#include <vector>

#include "check/checks.h"

namespace check {

// The time scale under a span of the picture: ticks at 1, 2 or 5 times a power of ten, labelled
// in the unit that suits the step, counted from `reference` (the start of what the span shows).
struct TimeAxis {
    std::string unit;  // "s", "ms" or "µs"
    struct Tick {
        double seconds;     // on the capture's clock
        std::string label;  // "0", "0.2", "40"
    };
    std::vector<Tick> ticks;
};
TimeAxis timeAxis(double t0, double t1, double reference);

// The pass the picture shows: `number` counts from 1, 0 picks the first whole pass; nothing, with
// the reason, when the capture has no such pass with its frames.
const PassRecord *passToPlot(const Report &report, int number, std::string &why);

// The sample where character `ch` of line `tx` begins: the falling edge of its start bit (the
// decoder's own start is its first data bit), at most two bits before; one bit before when the
// capture shows no such edge.
uint64_t startBitOf(const Capture &c, int tx, const UartChar &ch, double baud);

// `pass` counts from 1; 0 picks the first whole pass. False with a reason when there is nothing
// to draw or the file cannot be written.
bool writePlot(const std::string &path, const Report &report, int pass, std::string &error);

}  // namespace check

#endif
