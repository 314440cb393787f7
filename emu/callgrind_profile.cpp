#include "emu/callgrind_profile.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "protocol/counted.h"
#include "protocol/hex.h"
#include "sim/fault.h"

namespace emu {

namespace {

// Stands for both a file and a function that cannot be resolved, so their costs still appear in
// the output.
constexpr const char *kUnknown = "???";

// Names written once in full, then by number.
class Names {
public:
    explicit Names(const char *key) : key_(key) {}
    std::string operator()(const std::string &name, const char *key = nullptr)
    {
        // emplace leaves an existing entry alone, so a repeated name gets its old number back.
        // Numbers start at 1: a first "a.c" gives "fl=(1) a.c", and a later use under another key
        // gives just "fi=(1)".
        auto [it, fresh] = ids_.emplace(name, ids_.size() + 1);
        std::string out = std::string(key ? key : key_) + "=(" + std::to_string(it->second) + ")";
        if (fresh) out += " " + name;
        return out + "\n";
    }

private:
    const char *key_;
    std::map<std::string, size_t> ids_;
};

// The order must match the "events:" header line, since readers tell the columns apart by position
// alone.
std::string costs(const ExecutionCounts &c)
{
    return std::to_string(c.cycles) + " " + std::to_string(c.charged) + " " + std::to_string(c.executed);
}

void add(ExecutionCounts &to, const ExecutionCounts &from)
{
    to.charged += from.charged;
    to.executed += from.executed;
    to.cycles += from.cycles;
}

// A function of the profile: the file it is written under (-1: unknown) and its name.
using FunctionKey = std::pair<int, std::string>;

struct CallLine {
    uint32_t site = 0;
    int siteFile = -1, siteLine = 0;
    FunctionKey callee;
    uint32_t target = 0;
    int targetLine = 0;
    uint64_t calls = 0;
    ExecutionCounts inclusive;
};

// What one function of the profile holds: its instructions' own costs and the calls it makes.
struct ProfileFunction {
    std::vector<std::pair<uint32_t, ExecutionCounts>> instructions;
    std::vector<CallLine> calls;
};

// The code of one inlined copy inside one function of the symbol table, as a call of it.
struct InlinedCall {
    ExecutionCounts inclusive;
    uint64_t calls = 0;
};

}  // namespace

ProfileSummary writeCallgrind(std::ostream &out, const SourceMap &map, const ExecutionRecord &record,
                              const std::string &command)
{
    const std::map<uint32_t, ExecutionCounts> counts = record.instructions();
    const std::vector<CodeFunction> &functions = map.codeFunctions();
    const std::vector<InlinedCode> &inlined = map.inlinedCode();
    auto fileName = [&map](int file) { return file < 0 ? std::string(kUnknown) : map.files()[size_t(file)]; };
    auto placeOf = [&map](uint32_t address) {
        const MappedInstruction *m = map.find(address);
        return m ? std::make_pair(m->file, m->line) : std::make_pair(-1, 0);
    };
    // The function of the symbol table holding an address, and the innermost copy inlined there.
    auto whereIs = [&map](uint32_t address) {
        const MappedInstruction *m = map.find(address);
        return m ? std::make_pair(m->function, m->function < 0 ? -1 : m->inlined)
                 : std::make_pair(map.functionAt(address), -1);
    };
    // A function is written under the file that declares it, where the debugging entries say,
    // so that its copies inlined elsewhere are the same function.
    std::vector<int> homeFile(functions.size());
    std::map<uint32_t, int> declared;
    for (const SourceFunction &f : map.sourceFunctions())
        for (const FunctionCopy &copy : f.copies)
            if (copy.callLine <= 0 && f.file >= 0) declared.emplace(copy.entry, f.file);
    for (size_t k = 0; k < functions.size(); ++k) {
        const auto it = declared.find(functions[k].range.begin);
        homeFile[k] = it != declared.end() ? it->second : functions[k].file;
    }
    auto functionKey = [&](int function) {
        return function < 0 ? FunctionKey{-1, kUnknown}
                            : FunctionKey{homeFile[size_t(function)], functions[size_t(function)].name};
    };
    auto copyKey = [&](int copy) { return FunctionKey{inlined[size_t(copy)].file, inlined[size_t(copy)].name}; };
    // Inlined code is its own function, called from the copy or function it lies in.
    auto keyOf = [&](int function, int copy) { return copy >= 0 ? copyKey(copy) : functionKey(function); };
    std::map<FunctionKey, ProfileFunction> byFunction;
    std::map<std::pair<int, int>, InlinedCall> inlinedCalls;  // function of the symbol table, copy
    for (const auto &[address, c] : counts) {
        const auto [function, copy] = whereIs(address);
        byFunction[keyOf(function, copy)].instructions.emplace_back(address, c);
        for (int up = copy; up >= 0; up = inlined[size_t(up)].parent) add(inlinedCalls[{function, up}].inclusive, c);
    }
    const std::vector<CallRecord> calls = record.calls();
    for (const CallRecord &call : calls) {
        const auto [function, copy] = whereIs(call.site);
        const auto [siteFile, siteLine] = placeOf(call.site);
        // A call goes to the function itself, whatever is inlined at its start.
        const int callee = whereIs(call.target).first;
        byFunction[keyOf(function, copy)].calls.push_back({call.site, siteFile, siteLine, functionKey(callee),
                                                           call.target, placeOf(call.target).second, call.calls,
                                                           call.inclusive});
        for (int up = copy; up >= 0; up = inlined[size_t(up)].parent)
            add(inlinedCalls[{function, up}].inclusive, call.inclusive);
    }
    // The calls of a copy the record counted go to the function where they begin.
    const std::vector<uint64_t> &copyCalls = record.inlinedCalls();
    for (size_t k = 0; k < inlined.size() && k < copyCalls.size(); ++k) {
        const InlinedCode &code = inlined[k];
        const uint32_t begin =
            code.entry >= code.hull.begin && code.entry < code.hull.end ? code.entry : code.hull.begin;
        if (copyCalls[k]) inlinedCalls[{whereIs(begin).first, static_cast<int>(k)}].calls += copyCalls[k];
    }
    for (const auto &[at, call] : inlinedCalls) {
        const auto [function, copy] = at;
        const InlinedCode &code = inlined[size_t(copy)];
        const int parent = code.parent;
        const uint32_t entry = whereIs(code.entry).first == function ? code.entry : code.hull.begin;
        const auto [entryFile, entryLine] = placeOf(entry);
        CallLine line{entry,
                      code.callLine > 0 ? code.callFile : entryFile,
                      code.callLine > 0 ? code.callLine : entryLine,
                      copyKey(copy),
                      entry,
                      entryLine,
                      call.calls,
                      call.inclusive};
        byFunction[keyOf(function, parent)].calls.push_back(line);
        byFunction[copyKey(copy)];  // written even when all its code is inlined code of its own
    }

    ProfileSummary summary;
    summary.totals = record.totals();
    out << "# callgrind format\nversion: 1\ncreator: ranvale_emu\ncmd: " << command
        << "\npositions: instr line\n"
           "event: Cycles : CPU cycles (the Cortex-M0+ cycle table)\n"
           "event: Charged : instructions charged (executed, and those a closed form stands for)\n"
           "event: Executed : instructions executed by the engine\n"
           "events: Cycles Charged Executed\nsummary: "
        << costs(summary.totals) << "\n\n";

    Names fileIds("fl"), functionIds("fn");
    for (auto &entry : byFunction) {
        const FunctionKey &key = entry.first;
        ProfileFunction &f = entry.second;
        const int home = key.first;
        out << fileIds(fileName(home)) << functionIds(key.second);
        ++summary.functions;
        int current = home;
        auto goTo = [&](int file) {
            if (file == current) return;
            out << fileIds(fileName(file), file == home ? "fe" : "fi");
            current = file;
        };
        // By address; the calls made at an instruction after its own cost.
        std::stable_sort(f.calls.begin(), f.calls.end(), [](const CallLine &a, const CallLine &b) {
            return std::tie(a.site, a.target) < std::tie(b.site, b.target);
        });
        size_t next = 0;
        auto writeCalls = [&](uint32_t before) {
            for (; next < f.calls.size() && f.calls[next].site < before; ++next) {
                const CallLine &call = f.calls[next];
                goTo(call.siteFile);
                out << fileIds(fileName(call.callee.first), "cfi") << functionIds(call.callee.second, "cfn");
                out << "calls=" << call.calls << " " << protocol::hexAddress(call.target) << " " << call.targetLine
                    << "\n"
                    << protocol::hexAddress(call.site) << " " << call.siteLine << " " << costs(call.inclusive) << "\n";
                ++summary.callEdges;
            }
        };
        for (const auto &[address, c] : f.instructions) {
            writeCalls(address);
            const auto [file, line] = placeOf(address);
            goTo(file);
            out << protocol::hexAddress(address) << " " << line << " " << costs(c) << "\n";
            writeCalls(address + 1);
        }
        writeCalls(~0u);
        out << "\n";
    }
    out << "totals: " << costs(summary.totals) << "\n";
    return summary;
}

std::string describeProfile(const ProfileSummary &s)
{
    return sim::groupedDigits(s.totals.cycles) + " cycles, " + sim::groupedDigits(s.totals.charged) +
           " instructions charged (" + sim::groupedDigits(s.totals.executed) + " executed) in " +
           protocol::counted(s.functions, "function", "functions") + ", " +
           protocol::counted(s.callEdges, "call edge", "call edges");
}

}  // namespace emu
