// The VCD reader: a value change dump read as runs of equal samples, at a cost that follows what
// the file holds, whatever span its time stamps claim.
#ifndef CHECK_VCD_H
#define CHECK_VCD_H

#include "check/capture.h"

namespace check {

// Fills `capture` (its path set) from the VCD at capture.path; throws CaptureError naming the line
// of what is wrong.
void readVcd(Capture &capture, const ReadOptions &options);

}  // namespace check

#endif
