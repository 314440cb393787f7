/*
 * Serves a debugger's reads, writes and flash work by finding the memory region an address lies in
 * and passing the access to the machine (flash, SRAM, system control) or to the board's peripheral
 * models. Peripheral reads and writes first bring the board's clock up to the machine's cycle
 * count. After erasing and programming, flashDone has the emulator adopt the new contents.
 */
#include "emu/debug_port.h"

#include <algorithm>

namespace emu {

namespace {

bool isMemory(const MemoryRegion &r)
{
    return r.kind == MemoryRegion::Kind::flash || r.kind == MemoryRegion::Kind::sram;
}

}  // namespace

void DebugPort::catchUp()
{
    simboard::Clock &clock = emulator_.board().clock();
    const uint64_t now = emulator_.machine().cycles();
    // Forward only: the test keeps the unsigned difference from wrapping when the board's clock is
    // already past the core's cycle.
    if (now > clock.now()) clock.advance(now - clock.now());
}

bool DebugPort::peripheralWord(uint32_t address, uint32_t &value)
{
    const auto v = emulator_.board().peek(address, 4);
    value = v.value_or(0);
    return v.has_value();
}

std::vector<uint8_t> DebugPort::read(uint32_t address, uint32_t length)
{
    Machine &m = emulator_.machine();
    std::vector<uint8_t> out;
    uint64_t at = address;
    // Held in 64 bits, so a range reaching the top of the address space does not wrap to a small
    // end.
    const uint64_t end = uint64_t(address) + length;
    bool caughtUp = false;
    while (at < end) {
        const MemoryRegion *r = regionAt(at);
        if (!r) break;
        const uint64_t stop = std::min<uint64_t>(end, r->end());
        if (isMemory(*r)) {
            const std::vector<uint8_t> bytes = m.readMemory(uint32_t(at), uint32_t(stop - at));
            if (bytes.empty()) break;
            out.insert(out.end(), bytes.begin(), bytes.end());
            at = stop;
            continue;
        }
        // Registers are read as whole words, the bytes asked for taken from them.
        const uint32_t wordAddress = uint32_t(at) & ~3u;
        uint32_t word = 0;
        bool readable = false;
        if (r->kind == MemoryRegion::Kind::systemControl) {
            const auto held = m.systemControlWord(wordAddress);
            word = held.value_or(0);
            readable = held.has_value();
        } else {
            // Once per call is enough, as nothing in this loop runs the core.
            if (!caughtUp) catchUp();
            caughtUp = true;
            readable = peripheralWord(wordAddress, word);
        }
        if (!readable) break;
        // Four bytes from an address ending in 2 take bits 16 to 31 of the first word, then bits 0
        // to 15 of the next.
        for (; at < stop && (uint32_t(at) & ~3u) == wordAddress; ++at)
            out.push_back(uint8_t(word >> (8 * (at & 3u))));
    }
    return out;
}

bool DebugPort::write(uint32_t address, const std::vector<uint8_t> &bytes)
{
    const MemoryRegion *r = regionAt(address);
    if (!r || !r->contains(address, bytes.size())) return false;
    if (r->kind == MemoryRegion::Kind::sram) return emulator_.machine().writeMemory(address, bytes);
    if (isMemory(*r) || r->kind == MemoryRegion::Kind::systemControl) return false;
    // Naturally aligned pieces, as the bus takes them; none is written unless every one is claimed.
    struct Piece {
        uint32_t address;
        unsigned size;
        uint32_t value;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < bytes.size();) {
        const uint32_t a = address + uint32_t(i);
        const size_t left = bytes.size() - i;
        // Seven bytes from an address ending in 1 become pieces of 1, 2 and 4 bytes, at offsets 0,
        // 1 and 3.
        const unsigned size = (a % 4 == 0 && left >= 4) ? 4u : (a % 2 == 0 && left >= 2) ? 2u : 1u;
        uint32_t value = 0;
        for (unsigned k = 0; k < size; ++k) value |= uint32_t(bytes[i + k]) << (8 * k);
        // Peeking tells whether the piece is claimed without a register's side effects, so a
        // refusal here leaves the board as it was.
        if (!emulator_.board().peek(a, size)) return false;
        pieces.push_back({a, size, value});
        i += size;
    }
    catchUp();
    for (const Piece &p : pieces) emulator_.board().write(p.address, p.value, p.size);
    return true;
}

bool DebugPort::watchable(uint32_t address, uint32_t length)
{
    const MemoryRegion *r = regionAt(address);
    if (!r || length == 0 || !r->contains(address, length)) return false;
    if (isMemory(*r)) return true;
    if (r->kind == MemoryRegion::Kind::systemControl) return false;  // the firmware cannot reach it
    // Begins at the word holding the first byte: four bytes from an address ending in 2 check two
    // words.
    for (uint64_t word = address & ~3u; word < uint64_t(address) + length; word += 4)
        if (!emulator_.board().peek(uint32_t(word), 4)) return false;
    return true;
}

bool DebugPort::eraseFlash(uint32_t address, uint32_t length)
{
    // Both ends must fall on sector boundaries, so the fill cannot reach into part of a
    // neighbouring sector.
    if (!kFlash.contains(address, length) || address % kFlash.sector != 0 || length % kFlash.sector != 0) return false;
    return emulator_.machine().writeMemory(address, std::vector<uint8_t>(length, 0xFF));
}

bool DebugPort::programFlash(uint32_t address, const std::vector<uint8_t> &bytes)
{
    if (!kFlash.contains(address, bytes.size())) return false;
    return emulator_.machine().writeMemory(address, bytes);
}

void DebugPort::flashDone() { emulator_.adoptFlash(); }

}  // namespace emu
