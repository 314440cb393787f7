/*
 * Runs asio handlers on the caller's thread: a bounded wait for one, then whatever else is ready.
 */
#include "emu/live_ends.h"

#include <chrono>

#include <asio/io_context.hpp>

namespace emu {

LiveEnds::LiveEnds() : context_(std::make_unique<asio::io_context>()) {}

LiveEnds::~LiveEnds() = default;

void LiveEnds::serve(int timeoutMs)
{
    // A context that ran out of work stays stopped and would run nothing more.
    if (context_->stopped()) context_->restart();
    if (timeoutMs > 0) context_->run_one_for(std::chrono::milliseconds(timeoutMs));
    context_->poll();
}

}  // namespace emu
