/*
 * Writes what an emulated run executed as an lcov tracefile and sums up the coverage. writeLcov
 * joins the counts per instruction of the ExecutionRecord with the lines, functions and branches
 * of the SourceMap: first into runs per line and copy, from these into entries per function, and
 * last into one record per own source file. The order matters, because the entries are worked out
 * from line counts that are partly overwritten afterwards. describeCoverage words the totals that
 * writeLcov returns.
 */
#include "emu/lcov_tracefile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "emu/machine.h"

namespace emu {

namespace {

// How often the instruction at each halfword of flash ran, and the most over a stretch of them
// (a sparse table: every statement's query in constant time, whatever the line table holds).
class FlashRuns {
public:
    // Builds the table level by level: levels_[k][i] is the most runs among the 2^k halfwords from
    // i on, taken as the larger of two neighbouring stretches half as wide.
    explicit FlashRuns(const std::map<uint32_t, ExecutionCounts> &counts)
    {
        std::vector<uint64_t> runs(kHalfwords, 0);
        // Counts for code outside flash are left out, which also keeps the index within the table.
        for (const auto &[address, c] : counts)
            if (address >= kFlash.base && address - kFlash.base < kFlash.size)
                runs[(address - kFlash.base) / 2] = c.charged;
        levels_.push_back(std::move(runs));
        for (size_t width = 2; width <= kHalfwords; width *= 2) {
            const std::vector<uint64_t> &below = levels_.back();
            // Only starts from which a whole stretch fits get an entry, so a level is shorter than
            // the first by width - 1.
            std::vector<uint64_t> level(kHalfwords - width + 1);
            for (size_t i = 0; i < level.size(); ++i) level[i] = std::max(below[i], below[i + width / 2]);
            levels_.push_back(std::move(level));
        }
    }

    uint64_t most(const CodeRange &code) const
    {
        // The end is rounded up so that a halfword covered in part still counts: offsets 0x100 to
        // 0x107 become halfwords 0x80 up to, not including, 0x84.
        const size_t from = (code.begin - kFlash.base) / 2, to = (code.end - kFlash.base + 1) / 2;
        // An empty range or one that reaches past flash counts as not run.
        if (to <= from || to > kHalfwords) return 0;
        // Finds the widest power of two that fits and covers the range with two such stretches,
        // one from each end. For halfwords 10 to 14, k is 2 and the stretches start at 10 and 11;
        // their overlap does no harm to a maximum.
        size_t k = 0;
        while ((size_t(2) << k) <= to - from) ++k;
        return std::max(levels_[k][from], levels_[k][to - (size_t(1) << k)]);
    }

private:
    static constexpr size_t kHalfwords = kFlash.size / 2;
    std::vector<std::vector<uint64_t>> levels_;
};

// `taken` is a part of `runs`; the difference is how often the branch fell through.
struct BranchCounts {
    uint64_t runs = 0, taken = 0;
};

struct FileCoverage {
    std::map<int, std::map<int, uint64_t>> lines;  // line -> copy (scope) -> most runs of an instruction
    // By line, in the order of the map's instructions; the position in the vector becomes the
    // block number in the tracefile.
    std::map<int, std::vector<BranchCounts>> branches;
    std::vector<std::pair<const SourceFunction *, uint64_t>> functions;
};

}  // namespace

CoverageSummary writeLcov(std::ostream &out, const SourceMap &map, const ExecutionRecord &record,
                          const std::string &testName)
{
    const std::map<uint32_t, ExecutionCounts> counts = record.instructions();
    // An address without a record did not run, so it counts 0.
    auto runsAt = [&counts](uint32_t address) {
        auto it = counts.find(address);
        return it == counts.end() ? uint64_t(0) : it->second.charged;
    };

    // Line counts by file, line and copy, of every file: a call's line may lie in any.
    std::map<int, std::map<int, std::map<int, uint64_t>>> lines;
    const FlashRuns flash(counts);
    for (const Statement &st : map.statements()) {
        const uint64_t runs = flash.most(st.code);
        // The lookup creates the entry at 0, so a line that did not run is still listed. Several
        // statements of one line in one copy give their maximum, not their sum: 3 and 5 runs make
        // 5.
        uint64_t &most = lines[st.file][st.line][st.copy];
        most = std::max(most, runs);
    }

    // How often one copy of a function was entered. Without a call line it is the recorded entries
    // or, failing these, the runs of its first instruction; with one, it is how often that line
    // ran in the caller's copy.
    auto callsOf = [&](const FunctionCopy &copy) {
        if (copy.callLine <= 0) return record.entries(copy.entry).value_or(runsAt(copy.entry));
        if (const auto file = lines.find(copy.callFile); file != lines.end()) {
            if (const auto line = file->second.find(copy.callLine); line != file->second.end()) {
                if (const auto caller = line->second.find(copy.caller); caller != line->second.end())
                    return caller->second;
            }
        }
        // The call's line has no count of its own. The smaller of the two instruction counts is
        // taken, so a loop that repeats just one of them does not raise the result.
        return std::min(runsAt(copy.entry), runsAt(copy.lowest));
    };
    // How often each function was entered, from the lines as they ran.
    std::vector<uint64_t> entered;
    // Filled in the order of sourceFunctions(), since the sums are later matched to their
    // functions by index.
    for (const SourceFunction &fn : map.sourceFunctions()) {
        uint64_t sum = 0;
        for (const FunctionCopy &copy : fn.copies) sum += callsOf(copy);
        entered.push_back(sum);
    }
    // A function's opening line counts its entries, copy by copy: the line table may give it a row
    // of no length at the head of a loop in its first statement, whose runs are not calls.
    std::vector<std::pair<uint64_t *, uint64_t>> openings;
    for (const SourceFunction &fn : map.sourceFunctions()) {
        const auto file = lines.find(fn.file);
        if (file == lines.end()) continue;
        const auto line = file->second.find(fn.line);
        if (line == file->second.end()) continue;
        for (const FunctionCopy &copy : fn.copies)
            if (const auto at = line->second.find(copy.id); at != line->second.end())
                openings.emplace_back(&at->second, callsOf(copy));
    }
    // Written only after all values are gathered: callsOf reads these same lines, and an opening
    // line changed early could alter the count of a function called from it.
    for (const auto &[runs, calls] : openings) *runs = calls;

    std::map<std::string, FileCoverage> files;  // by path, the order of the tracefile
    // Lines of other files are dropped only here, because callsOf may have needed them for a
    // call's line.
    for (const auto &[file, byLine] : lines)
        if (map.ownFile(file)) files[map.files()[static_cast<size_t>(file)]].lines = byLine;
    for (const MappedInstruction &m : map.instructions()) {
        if (!m.conditionalBranch || !map.ownFile(m.file) || m.line <= 0) continue;
        const auto it = counts.find(m.address);
        // A branch that did not run is entered with zeros, so that it is listed and counted among
        // those found.
        files[map.files()[static_cast<size_t>(m.file)]].branches[m.line].push_back(
            it == counts.end() ? BranchCounts{} : BranchCounts{it->second.charged, it->second.taken});
    }
    for (size_t k = 0; k < map.sourceFunctions().size(); ++k) {
        const SourceFunction &fn = map.sourceFunctions()[k];
        // The lookup also creates a record for a file that has functions but no counted lines.
        if (map.ownFile(fn.file))
            files[map.files()[static_cast<size_t>(fn.file)]].functions.emplace_back(&fn, entered[k]);
    }

    CoverageSummary total;
    for (auto &[path, f] : files) {
        CoverageSummary s;
        out << "TN:" << testName << "\nSF:" << path << "\n";
        // Ordered by line and then by name, so functions that share a line come out the same way
        // each time.
        std::sort(f.functions.begin(), f.functions.end(), [](const auto &a, const auto &b) {
            return a.first->line != b.first->line ? a.first->line < b.first->line : a.first->name < b.first->name;
        });
        for (const auto &[fn, entered] : f.functions) out << "FN:" << std::max(fn->line, 1) << "," << fn->name << "\n";
        for (const auto &[fn, entered] : f.functions) {
            out << "FNDA:" << entered << "," << fn->name << "\n";
            ++s.functions;
            if (entered) ++s.functionsHit;
        }
        out << "FNF:" << s.functions << "\nFNH:" << s.functionsHit << "\n";
        for (const auto &[line, branches] : f.branches) {
            for (size_t block = 0; block < branches.size(); ++block) {
                const BranchCounts &b = branches[block];
                // Way 0 is the branch taken, way 1 the fall through: 10 runs with 3 taken give 3
                // and 7. For a branch that did not run both are written as "-", which tells it
                // from a way not chosen, written as 0.
                const uint64_t ways[2] = {b.taken, b.runs - b.taken};
                for (int way = 0; way < 2; ++way) {
                    out << "BRDA:" << line << "," << block << "," << way << ",";
                    if (b.runs == 0) out << "-";
                    else out << ways[way];
                    out << "\n";
                    ++s.branches;
                    if (b.runs && ways[way]) ++s.branchesHit;
                }
            }
        }
        if (s.branches) out << "BRF:" << s.branches << "\nBRH:" << s.branchesHit << "\n";
        for (const auto &[line, copies] : f.lines) {
            uint64_t runs = 0;
            // Copies of a line are added up, unlike the statements within one copy: 4 runs in one
            // and 6 in another make 10.
            for (const auto &copy : copies) runs += copy.second;
            out << "DA:" << line << "," << runs << "\n";
            ++s.lines;
            if (runs) ++s.linesHit;
        }
        out << "LF:" << s.lines << "\nLH:" << s.linesHit << "\nend_of_record\n";
        ++total.files;
        total.lines += s.lines;
        total.linesHit += s.linesHit;
        total.functions += s.functions;
        total.functionsHit += s.functionsHit;
        total.branches += s.branches;
        total.branchesHit += s.branchesHit;
    }
    return total;
}

std::string describeCoverage(const CoverageSummary &s)
{
    // With nothing found the share is given as 0.0, which avoids a division by zero; 3 of 4 lines
    // reads "3 of 4 lines (75.0 %)".
    auto part = [](size_t hit, size_t found, const char *what) {
        char text[96];
        std::snprintf(text, sizeof text, "%zu of %zu %s (%.1f %%)", hit, found, what,
                      found ? 100.0 * double(hit) / double(found) : 0.0);
        return std::string(text);
    };
    return part(s.linesHit, s.lines, "lines") + ", " + part(s.functionsHit, s.functions, "functions") + ", " +
           part(s.branchesHit, s.branches, "branches") + " in " + std::to_string(s.files) + " source file" +
           (s.files == 1 ? "" : "s");
}

}  // namespace emu
