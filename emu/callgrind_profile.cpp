#include "emu/callgrind_profile.h"

#include <map>
#include <vector>

#include "protocol/counted.h"
#include "protocol/hex.h"
#include "sim/fault.h"

namespace emu {

namespace {

constexpr const char *kUnknown = "???";

// Names written once in full, then by number.
class Names {
public:
    explicit Names(const char *key) : key_(key) {}
    std::string operator()(const std::string &name, const char *key = nullptr)
    {
        auto [it, fresh] = ids_.emplace(name, ids_.size() + 1);
        std::string out = std::string(key ? key : key_) + "=(" + std::to_string(it->second) + ")";
        if (fresh) out += " " + name;
        return out + "\n";
    }

private:
    const char *key_;
    std::map<std::string, size_t> ids_;
};

std::string costs(const ExecutionCounts &c)
{
    return std::to_string(c.cycles) + " " + std::to_string(c.charged) + " " + std::to_string(c.executed);
}

}  // namespace

ProfileSummary writeCallgrind(std::ostream &out, const SourceMap &map, const ExecutionRecord &record,
                              const std::string &command)
{
    const std::map<uint32_t, ExecutionCounts> counts = record.instructions();
    const std::vector<CodeFunction> &functions = map.codeFunctions();
    auto fileName = [&map](int file) { return file < 0 ? std::string(kUnknown) : map.files()[size_t(file)]; };
    auto functionOf = [&map](uint32_t address) { return map.functionAt(address); };
    auto placeOf = [&map](uint32_t address) {
        const MappedInstruction *m = map.find(address);
        return m ? std::make_pair(m->file, m->line) : std::make_pair(-1, 0);
    };

    // Costs and calls by function (-1: code no symbol holds), in address order.
    struct FunctionCosts {
        std::vector<std::pair<uint32_t, ExecutionCounts>> instructions;
        std::vector<CallRecord> calls;
    };
    std::map<int, FunctionCosts> byFunction;
    for (const auto &[address, c] : counts) byFunction[functionOf(address)].instructions.emplace_back(address, c);
    const std::vector<CallRecord> calls = record.calls();
    for (const CallRecord &call : calls) byFunction[functionOf(call.site)].calls.push_back(call);

    ProfileSummary summary;
    summary.totals = record.totals();
    summary.callEdges = calls.size();
    out << "# callgrind format\nversion: 1\ncreator: ranvale_emu\ncmd: " << command
        << "\npositions: instr line\n"
           "event: Cycles : CPU cycles (the Cortex-M0+ cycle table)\n"
           "event: Charged : instructions charged (executed, and those a closed form stands for)\n"
           "event: Executed : instructions executed by the engine\n"
           "events: Cycles Charged Executed\nsummary: "
        << costs(summary.totals) << "\n\n";

    Names fileIds("fl"), functionIds("fn");
    for (const auto &entry : byFunction) {
        const int index = entry.first;
        const FunctionCosts &f = entry.second;
        const std::string name = index < 0 ? std::string(kUnknown) : functions[size_t(index)].name;
        const int home = index < 0 ? -1 : functions[size_t(index)].file;
        out << fileIds(fileName(home)) << functionIds(name);
        ++summary.functions;
        int current = home;
        size_t next = 0;  // the next call, by site
        auto goTo = [&](int file) {
            if (file == current) return;
            out << fileIds(fileName(file), file == home ? "fe" : "fi");
            current = file;
        };
        auto writeCalls = [&](uint32_t before) {
            for (; next < f.calls.size() && f.calls[next].site < before; ++next) {
                const CallRecord &call = f.calls[next];
                const auto [siteFile, siteLine] = placeOf(call.site);
                const int callee = functionOf(call.target);
                const int calleeFile = callee < 0 ? -1 : functions[size_t(callee)].file;
                goTo(siteFile);
                out << fileIds(fileName(calleeFile), "cfi")
                    << functionIds(callee < 0 ? std::string(kUnknown) : functions[size_t(callee)].name, "cfn");
                out << "calls=" << call.calls << " " << protocol::hexAddress(call.target) << " "
                    << placeOf(call.target).second << "\n"
                    << protocol::hexAddress(call.site) << " " << siteLine << " " << costs(call.inclusive) << "\n";
            }
        };
        for (const auto &[address, c] : f.instructions) {
            writeCalls(address);
            const auto [file, line] = placeOf(address);
            goTo(file);
            out << protocol::hexAddress(address) << " " << line << " " << costs(c) << "\n";
            writeCalls(address + 1);  // the calls made here, after the instruction's own cost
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
