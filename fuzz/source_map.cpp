/*
 * Loads the input as an ELF image, builds the source map from the same bytes and checks that its
 * instructions, statements and functions are well ordered. It then runs the image briefly with an
 * execution record attached and writes the lcov and callgrind reports from map and record. The
 * cycle counts of machine, record and profile have to agree.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emu/callgrind_profile.h"
#include "emu/emulator.h"
#include "emu/lcov_tracefile.h"
#include "emu/source_map.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/targets.h"

namespace fuzz {

int sourceMap(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    // Declared outside the try because the map, the record and the emulator below all use the
    // image after loading has succeeded.
    std::unique_ptr<emu::Image> image;
    try {
        image = std::make_unique<emu::Image>(emu::Image::fromBytes(bytes, emu::ImageFormat::elf, "fuzz"));
    } catch (const emu::ImageError &) {
        return 0;  // the image loader's own target covers what it refuses
    }
    try {
        const emu::SourceMap map = emu::SourceMap::fromElf(*image, bytes);
        // Whatever the line table claims, the map holds flash alone, in order.
        uint32_t previous = 0;
        for (const emu::MappedInstruction &m : map.instructions()) {
            // previous is the end of the instruction before, so overlaps fail as well as steps
            // back: after one at 0x100 of length 4 the next may start at 0x104 or later. Gaps are
            // allowed.
            FUZZ_CHECK(m.address >= previous && m.address - emu::kFlash.base < emu::kFlash.size);
            previous = m.address + m.length;
        }
        for (const emu::Statement &s : map.statements())
            FUZZ_CHECK(s.code.begin < s.code.end && s.code.end <= emu::kFlash.base + emu::kFlash.size);
        uint32_t functionEnd = 0;
        for (const emu::CodeFunction &f : map.codeFunctions()) {
            // Functions may touch but not overlap, and an empty range fails.
            FUZZ_CHECK(f.range.begin >= functionEnd && f.range.begin < f.range.end);
            functionEnd = f.range.end;
        }

        // A short run under the record, then both reports: their sums are the machine's.
        emu::ExecutionRecord record(*image, map.functionRanges(), map.inlineLayout());
        sim::RunSetup setup;
        setup.lines = 1;
        setup.keepLogs = false;
        // The emulator is given a pointer to the record, so the record is declared first and is
        // destroyed after it.
        emu::Emulator emulator(*image, setup, &record);
        emulator.machine().run(20000);
        record.close();
        // The totals are compared only after close(), and only for a run that did not fault.
        if (!emulator.machine().faulted()) FUZZ_CHECK(record.totals().cycles == emulator.machine().cycles());
        std::ostringstream tracefile, profile;
        const emu::CoverageSummary coverage = emu::writeLcov(tracefile, map, record, "");
        FUZZ_CHECK(coverage.linesHit <= coverage.lines && coverage.branchesHit <= coverage.branches);
        const emu::ProfileSummary summary = emu::writeCallgrind(profile, map, record, "fuzz");
        FUZZ_CHECK(summary.totals.cycles == record.totals().cycles);
    } catch (const emu::ImageError &e) {
        const std::string what = e.what();
        FUZZ_CHECK(what.rfind("fuzz: ", 0) == 0);
        FUZZ_CHECK(what.find('\n') == std::string::npos);
    }
    return 0;
}

}  // namespace fuzz
