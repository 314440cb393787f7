/*
 * Streams the board's logs of a simulated run into a VCD file and a sigrok session, and prints the
 * frames the chip model parsed. open() builds one line stream and adds a sink to it for each trace
 * file asked for; collect() moves the logs through that stream, and finish() collects once more,
 * ends the stream and writes the viewers' files beside the traces. failure_ is shared by them all:
 * once it holds a message, later logs are taken from the board and thrown away. open() has to come
 * before the first collect(), and finish() comes last.
 */
#include "apps/run_outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "apps/stop_signals.h"
#include "trace/board_trace.h"
#include "trace/frame_log.h"
#include "trace/gtkw_file.h"

namespace apps {

namespace {

// A small file written whole: false with the reason.
bool writeWhole(const std::string &option, const std::string &path, const std::string &text, std::string &error)
{
    // Cleared so that a stream failure that sets no errno is not explained by an older error.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows in the stream's state before it is tested.
    out.close();
    if (out) return true;
    error = option + ": writing '" + path + "' failed" + (errno ? std::string(": ") + std::strerror(errno) : "");
    return false;
}

}  // namespace

std::vector<NamedFile> runOutputFiles(const sim::RunOutputs &outputs)
{
    std::vector<NamedFile> files{outputFile("--vcd", outputs.vcdFile), outputFile("--sr", outputs.srFile)};
    if (!outputs.vcdFile.empty()) files.push_back(outputFile("--vcd's save file", trace::gtkwPathFor(outputs.vcdFile)));
    if (!outputs.srFile.empty()) files.push_back(outputFile("--sr's setup", trace::pvsPathFor(outputs.srFile)));
    return files;
}

RunTraceOutputs::RunTraceOutputs(const sim::RunSetup &setup, simboard::Board &board, const sim::SonviraChip &chip)
    : setup_(setup), board_(board), chip_(chip), framesOut_(setup.outputs.raw ? stderr : stdout)
{}

RunTraceOutputs::~RunTraceOutputs() = default;

bool RunTraceOutputs::open(std::string &error)
{
    const sim::RunOutputs &o = setup_.outputs;
    // With no stream made, collect() and finish() skip the traces but still print frames.
    if (o.vcdFile.empty() && o.srFile.empty()) return true;
    stream_ = std::make_unique<trace::LineStream>(trace::TimeWindow{o.vcdStart, o.vcdEnd});
    if (!o.vcdFile.empty()) {
        file_.open(o.vcdFile, std::ios::binary | std::ios::trunc);
        if (!file_) {
            error = "--vcd: cannot write '" + o.vcdFile + "': " + std::strerror(errno);
            return false;
        }
        vcd_ = std::make_unique<trace::VcdSink>(file_);
        stream_->addSink(*vcd_);
    }
    if (!o.srFile.empty()) {
        // libsigrok removes the file and makes a new one: a device or a link there is not ours to remove.
        struct stat st {};
        // lstat looks at the link itself, so a link to a regular file is refused too; a path where
        // nothing exists passes.
        if (lstat(o.srFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            error = "--sr: '" + o.srFile + "' is not a regular file: the session takes its place";
            return false;
        }
        // The session is made at its first samples: a file that cannot be made is refused now.
        std::ofstream probe(o.srFile, std::ios::binary | std::ios::trunc);
        if (!probe) {
            error = "--sr: cannot write '" + o.srFile + "': " + std::strerror(errno);
            return false;
        }
        sr_ = std::make_unique<trace::SrSessionSink>(
            o.srFile, o.srSamplerate ? o.srSamplerate : trace::kDefaultSessionRate);
        stream_->addSink(*sr_);
    }
    return true;
}

bool RunTraceOutputs::checkWrites()
{
    // The first failure stays the one reported, and the stop is asked for only once.
    if (!failure_.empty()) return false;
    if (vcd_ && !file_) {
        failure_ = "--vcd: writing '" + setup_.outputs.vcdFile + "' failed" +
                   (errno ? std::string(": ") + std::strerror(errno) : "");
    } else if (sr_ && sr_->failed()) {
        failure_ = "--sr: " + sr_->error();
    }
    if (failure_.empty()) return true;
    stopAfterFailedOutput();  // a run until stopped would otherwise never end
    return false;
}

void RunTraceOutputs::collect()
{
    if (stream_ && !failure_.empty()) {
        (void)taker_.take(board_);  // the run is stopping: the log is not kept for nothing
    } else if (stream_) {
        errno = 0;
        stream_->add(taker_.take(board_));
        checkWrites();
    }
    if (!setup_.outputs.frames) return;
    // The log can still hold frames printed earlier, so sequence numbers decide. With nextFrame_
    // at 5 and a log that starts at 8, the gap is reported as #5 to #7, frame 8 is printed and
    // nextFrame_ becomes 9.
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
    const sim::RunOutputs &o = setup_.outputs;
    if (o.frames && setup_.chip != sim::ChipPresence::ok) {
        std::fprintf(framesOut_, "(no chip on the bus: no frames were parsed)\n");
    }
    if (!stream_) return true;
    if (failure_.empty()) {
        errno = 0;
        const trace::VcdSummary summary = stream_->finish(board_.clock().now());
        // Closed before checkWrites(), so an error in the last flush is caught there.
        if (vcd_) file_.close();
        // A device such as /dev/null takes the trace; no save file goes beside it.
        struct stat st {};
        const bool vcdIsFile = vcd_ && stat(o.vcdFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        // checkWrites() runs first, so no save file is written beside a broken trace. writeWhole()
        // puts its own reason into failure_, which also holds back the session's setup file below.
        if (checkWrites() && vcdIsFile)
            writeWhole("--vcd", trace::gtkwPathFor(o.vcdFile),
                       trace::gtkwText(o.vcdFile, trace::gtkwPathFor(o.vcdFile), summary), failure_);
        if (failure_.empty() && sr_) writeWhole("--sr", trace::pvsPathFor(o.srFile), trace::pvsText(), failure_);
    }
    // The stream was given its sinks by reference, so it goes before them.
    stream_.reset();
    vcd_.reset();
    sr_.reset();
    error = failure_;
    return failure_.empty();
}

}  // namespace apps
