/*
 * Injects repeatable faults into the bytes between board and chip. Each decision hashes the seed,
 * a stream number and the byte's index in its direction, so no random generator state runs between
 * bytes. The two indexes and the injected counts live in one shared block, used by this object and
 * by the hook copy the chip holds. Power faults come straight from the plan.
 */
#include "sim/wire_faults.h"

#include <cstdio>

#include "protocol/counted.h"

namespace sim {

namespace {

// The independent decisions, each drawn from its own stream.
enum Stream : uint64_t { kMisoFlip = 1, kMisoFlipBit, kMisoDrop, kMosiFlip, kMosiFlipBit };

uint64_t splitMix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The stream is hashed before the XOR so that small seeds and stream numbers cannot cancel:
// unhashed, seed 0 with stream 1 and seed 3 with stream 2 would both give 1.
uint64_t draw(uint64_t seed, Stream stream, uint64_t index)
{
    return splitMix(splitMix(seed ^ splitMix(stream)) + index);
}

// Uniform in [0, 1) from the top 53 bits.
double unit(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

}  // namespace

WireFaults::WireFaults(WireFaultPlan plan) : plan_(std::move(plan)), draws_(std::make_shared<Draws>()) {}

WireFaults::Draws WireFaults::save() const { return *draws_; }

// Writes into the shared block instead of replacing the pointer; otherwise an attached hook would
// go on with the old indexes.
void WireFaults::restore(const Draws &draws) { *draws_ = draws; }

// Replaces the chip's hook and power losses, so it must come after wireChip, which sets both
// itself.
void WireFaults::attach(SonviraChip &chip, ChipFaultHook inner) const
{
    WireFaults self = *this;  // shares the draws
    chip.setFaultHook([self, inner = std::move(inner)](ChipByteEvent &e) {
        if (inner) inner(e);
        self.onByte(e);
    });
    std::vector<PowerLoss> losses = plan_.chipAbsent;
    for (double t : plan_.chipResets) losses.push_back({t, t});
    chip.setPowerLosses(std::move(losses));
}

void WireFaults::onByte(ChipByteEvent &e) const
{
    Draws &d = *draws_;
    if (e.direction == ChipByteEvent::Direction::fromChip) {
        // The index advances even when the inner hook has dropped the byte, so that later bytes
        // keep their own draws.
        const uint64_t i = d.misoIndex++;
        if (e.drop) return;
        if (unit(draw(plan_.seed, kMisoDrop, i)) < plan_.misoDrop) {
            e.drop = true;  // a byte not driven has no bit to flip
            ++d.counts.misoDrops;
        } else if (unit(draw(plan_.seed, kMisoFlip, i)) < plan_.misoFlip) {
            // A draw of 13 gives bit 5, mask 0x20, and turns 0x41 into 0x61.
            e.value ^= static_cast<uint8_t>(1u << (draw(plan_.seed, kMisoFlipBit, i) % 8));
            ++d.counts.misoFlips;
        }
        return;
    }
    const uint64_t i = d.mosiIndex++;
    if (e.drop) return;
    if (unit(draw(plan_.seed, kMosiFlip, i)) < plan_.mosiFlip) {
        e.value ^= static_cast<uint8_t>(1u << (draw(plan_.seed, kMosiFlipBit, i) % 8));
        ++d.counts.mosiFlips;
    }
}

WireFaultCounts WireFaults::counts(double seconds) const
{
    WireFaultCounts c = draws_->counts;
    // Worked out from the plan, since the shared block leaves these two counts at zero. The bound
    // is inclusive: resets at 0.5 and 2.0 count as one at 0.5 s.
    for (double t : plan_.chipResets) c.chipResets += t <= seconds;
    for (const PowerLoss &a : plan_.chipAbsent) c.chipAbsences += a.off <= seconds;
    return c;
}

using protocol::counted;

std::string describeWireFaults(const WireFaultCounts &i, const ChipCounters &c)
{
    return "injected " + counted(i.misoFlips, "MISO bit flip", "MISO bit flips") + ", " +
           counted(i.misoDrops, "undriven MISO byte", "undriven MISO bytes") + ", " +
           counted(i.mosiFlips, "MOSI bit flip", "MOSI bit flips") + ", " +
           counted(i.chipResets, "chip reset", "chip resets") + ", " +
           counted(i.chipAbsences, "chip absence", "chip absences") + "; the chip saw " +
           counted(c.bytesAlteredByFault, "byte altered", "bytes altered") + ", " +
           counted(c.bytesDroppedByFault, "byte dropped", "bytes dropped") + ", " +
           counted(c.powerLosses, "power loss", "power losses") + ", " +
           counted(c.bytesUnpowered, "byte without power", "bytes without power") + ", " +
           counted(c.badChecksums, "bad checksum", "bad checksums") + ", " +
           counted(c.badCodes, "bad code", "bad codes") + ", " + counted(c.strayBytes, "stray byte", "stray bytes") +
           ", " + counted(c.incompleteFrames, "incomplete frame", "incomplete frames") + ", " +
           counted(c.repliesAbandoned, "answer abandoned", "answers abandoned");
}

}  // namespace sim
