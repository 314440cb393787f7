#include "apps/run_outputs.h"

#include <cerrno>
#include <cstring>

#include "apps/stop_signals.h"
#include "trace/board_trace.h"
#include "trace/frame_log.h"

namespace apps {

RunTraceOutputs::RunTraceOutputs(const sim::RunSetup &setup, simboard::Board &board, const sim::SonviraChip &chip)
    : setup_(setup), board_(board), chip_(chip), framesOut_(setup.outputs.raw ? stderr : stdout)
{}

RunTraceOutputs::~RunTraceOutputs() = default;

bool RunTraceOutputs::open(std::string &error)
{
    if (setup_.outputs.vcdFile.empty()) return true;
    file_.open(setup_.outputs.vcdFile, std::ios::binary | std::ios::trunc);
    if (!file_) {
        error = "--vcd: cannot write '" + setup_.outputs.vcdFile + "': " + std::strerror(errno);
        return false;
    }
    vcd_ = std::make_unique<trace::VcdStream>(file_, trace::TimeWindow{setup_.outputs.vcdStart, setup_.outputs.vcdEnd});
    return true;
}

void RunTraceOutputs::collect()
{
    if (vcd_ && !failure_.empty()) {
        (void)trace::takeLineLog(board_);  // the run is stopping: the log is not kept for nothing
    } else if (vcd_) {
        errno = 0;
        vcd_->add(trace::takeLineLog(board_));
        if (!file_) {
            failure_ = "--vcd: writing '" + setup_.outputs.vcdFile + "' failed" +
                       (errno ? std::string(": ") + std::strerror(errno) : "");
            stopAfterFailedOutput();  // a run until stopped would otherwise never end
        }
    }
    if (!setup_.outputs.frames) return;
    for (const sim::ChipFrame &f : chip_.frames()) {
        if (f.sequence < nextFrame_) continue;
        if (f.sequence > nextFrame_) {
            std::fprintf(framesOut_, "(frames #%llu to #%llu left the chip model's log unseen)\n",
                         static_cast<unsigned long long>(nextFrame_), static_cast<unsigned long long>(f.sequence - 1));
        }
        std::fprintf(framesOut_, "%s\n", trace::describeFrame(f).c_str());
        nextFrame_ = f.sequence + 1;
    }
    std::fflush(framesOut_);
}

bool RunTraceOutputs::finish(std::string &error)
{
    collect();
    if (setup_.outputs.frames && setup_.chip != sim::ChipPresence::ok) {
        std::fprintf(framesOut_, "(no chip on the bus: no frames were parsed)\n");
    }
    if (!vcd_) return true;
    if (failure_.empty()) {
        errno = 0;
        vcd_->finish(board_.clock().now());
        file_.close();
        if (!file_)
            failure_ = "--vcd: writing '" + setup_.outputs.vcdFile + "' failed" +
                       (errno ? std::string(": ") + std::strerror(errno) : "");
    }
    vcd_.reset();
    error = failure_;
    return failure_.empty();
}

}  // namespace apps
