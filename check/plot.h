// One pass of a checked capture as a timing picture: the whole pass, then the burst-and-listen
// frame, the result request with its reply and one UART character drawn from the samples, the
// bytes and the measured gaps labelled.
#ifndef CHECK_PLOT_H
#define CHECK_PLOT_H

#include <string>

#include "check/checks.h"

namespace check {

// `pass` counts from 1; 0 picks the first whole pass. False with a reason when there is nothing
// to draw or the file cannot be written.
bool writePlot(const std::string &path, const Report &report, int pass, std::string &error);

}  // namespace check

#endif
