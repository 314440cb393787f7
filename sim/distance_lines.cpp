/*
 * Sorts the pieces the framer cuts into timed lines and a stray byte count.
 */
#include "sim/distance_lines.h"

namespace sim {

void LineCollector::add(uint8_t value, double seconds)
{
    framer_.add(value, seconds, pieces_);
    for (protocol::LinePiece &piece : pieces_) {
        if (piece.kind == protocol::LinePiece::Kind::line)
            lines_.push_back(protocol::DistanceLine{std::move(piece.bytes), piece.seconds});
        else stray_ += piece.bytes.size();
    }
    // Handled pieces go before the next character, so none is collected twice.
    pieces_.clear();
}

void LineCollector::clear()
{
    lines_.clear();
    stray_ = 0;
}

}  // namespace sim
