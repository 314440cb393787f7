#include "apps/run_outputs.h"

#include <cerrno>
#include <cstring>

#include "trace/board_trace.h"
#include "trace/frame_log.h"

namespace apps {

RunTraceOutputs::RunTraceOutputs(const RunOptions &options, simboard::Board &board, const sim::SonviraChip &chip)
    : options_(options), board_(board), chip_(chip), framesOut_(options.raw ? stderr : stdout)
{}

RunTraceOutputs::~RunTraceOutputs() = default;

bool RunTraceOutputs::open(std::string &error)
{
    if (options_.vcdFile.empty()) return true;
    file_.open(options_.vcdFile, std::ios::binary | std::ios::trunc);
    if (!file_) {
        error = "--vcd: cannot write '" + options_.vcdFile + "': " + std::strerror(errno);
        return false;
    }
    vcd_ = std::make_unique<trace::VcdStream>(file_, options_.vcdWindow);
    return true;
}

void RunTraceOutputs::collect()
{
    if (vcd_) vcd_->add(trace::takeLineLog(board_));
    if (!options_.frames) return;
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
    if (options_.frames && options_.chip != sim::ChipPresence::ok) {
        std::fprintf(framesOut_, "(no chip on the bus: no frames were parsed)\n");
    }
    if (!vcd_) return true;
    vcd_->finish(board_.clock().now());
    vcd_.reset();
    file_.close();
    if (!file_) {
        error = "--vcd: writing '" + options_.vcdFile + "' failed";
        return false;
    }
    return true;
}

}  // namespace apps
