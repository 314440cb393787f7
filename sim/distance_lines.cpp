/*
 * Passes each character and its time to the framer and sorts the pieces it hands back: complete
 * lines are kept, everything else only adds to a byte count.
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
    // Emptying keeps the vector's capacity, so later characters reuse the buffer.
    pieces_.clear();
}

void LineCollector::clear()
{
    lines_.clear();
    stray_ = 0;
}

size_t LineCollector::bytesUsed() const
{
    size_t n = sizeof *this + lines_.capacity() * sizeof(protocol::DistanceLine) +
               pieces_.capacity() * sizeof(protocol::LinePiece);
    for (const protocol::DistanceLine &line : lines_) n += line.bytes.capacity();
    return n;
}

}  // namespace sim
