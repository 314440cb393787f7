// A protocol analyzer's view of the SPI link: one line per frame the chip model parsed, with its
// verdict on the checksum and, for a request, the reply and what it means.
#ifndef TRACE_FRAME_LOG_H
#define TRACE_FRAME_LOG_H

#include <ostream>
#include <string>

#include "sim/sonvira_chip.h"

namespace trace {

// One line, without a line break, e.g.
//   "   0.351170 s  #3     UMR       checksum FA ok  reply 1B 55 14 80 F3: obj1 ToF 6997 us ..."
std::string describeFrame(const sim::ChipFrame &frame);

// Every frame of the log in order, one per line; says so when older frames have left the log.
void writeFrameLog(std::ostream &out, const sim::FrameLog &frames);

}  // namespace trace

#endif
