// The image's code against its sources, from the ELF's DWARF (elfutils' libdw) and symbol table:
// every instruction with its file, line and the function instance it belongs to, the functions
// out of line (for a profile) and as the source declares them (for coverage, inlined copies too).
#ifndef EMU_SOURCE_MAP_H
#define EMU_SOURCE_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "emu/execution_record.h"
#include "emu/image_reader.h"

namespace emu {

struct MappedInstruction {
    uint32_t address = 0;
    uint8_t length = 2;
    bool conditionalBranch = false;
    int file = -1;  // index into SourceMap::files(); -1 when the line table says nothing
    int line = 0;
    int function = -1;  // index into SourceMap::codeFunctions()
    int inlined = -1;   // index into SourceMap::inlinedCode(): the innermost copy holding it, -1 none
};

// A statement of the line table: where a line's code starts (a debugger's breakpoint) up to the
// next row, in one copy of the function holding it.
struct Statement {
    CodeRange code;
    int file = -1;
    int line = 0;
    int copy = -1;  // the function instance, out of line or inlined
};

// A function as it lies in flash: its symbol's extent.
struct CodeFunction {
    std::string name;  // demangled
    CodeRange range;
    int file = -1;  // of its first instruction
    int line = 0;
};

// One copy of a function: out of line, entered at `entry` (from outside it: a loop back to its
// start is no call); or inlined, called from a line of the copy `caller`. An inlined copy's entry
// can sit inside a loop of its own code, so its calls are the runs of the call's line or, where
// that line left no statement, the fewer runs of its entry and of its lowest address.
struct FunctionCopy {
    uint32_t entry = 0;
    uint32_t lowest = 0;
    int callFile = -1;
    int callLine = 0;
    int caller = -1;
    int id = -1;  // this copy, as Statement::copy and `caller` name copies
};

// The code of one function inlined into another: the function as declared, the ranges its copy
// covers, and the copy it lies in (-1: it lies directly in its function of the symbol table).
struct InlinedCode {
    std::string name;  // demangled
    int file = -1;     // where it is declared
    int line = 0;
    std::vector<CodeRange> ranges;  // by address
    CodeRange hull;                 // from its lowest instruction to the end of its highest
    uint32_t entry = 0;
    int parent = -1;  // index into SourceMap::inlinedCode()
    int callFile = -1;
    int callLine = 0;
};

// A function as the source declares it, with all its copies.
struct SourceFunction {
    std::string name;  // as the object file names it (mangled for C++)
    int file = -1;
    int line = 0;
    std::vector<FunctionCopy> copies;
};

class SourceMap {
public:
    // The image must be an ELF file with a line table; throws ImageError naming it otherwise.
    static SourceMap read(const Image &image);
    // The same from the bytes of the image's ELF file.
    static SourceMap fromElf(const Image &image, const std::vector<uint8_t> &elf);

    const std::vector<std::string> &files() const { return parts_.files; }
    // One of the project's sources on this machine: the file exists and lies under root().
    bool ownFile(int file) const { return file >= 0 && size_t(file) < parts_.own.size() && parts_.own[size_t(file)]; }
    // The folder that holds the sources of the image's compile units that are on this machine.
    const std::string &root() const { return parts_.root; }

    // Every instruction of the code in flash, by address; literal pools and tables left out.
    const std::vector<MappedInstruction> &instructions() const { return parts_.instructions; }
    const MappedInstruction *find(uint32_t address) const;
    const std::vector<Statement> &statements() const { return parts_.statements; }
    // By address; they do not overlap.
    const std::vector<CodeFunction> &codeFunctions() const { return parts_.codeFunctions; }
    // The index into codeFunctions() of the function holding `address`, -1 for none.
    int functionAt(uint32_t address) const;
    const std::vector<SourceFunction> &sourceFunctions() const { return parts_.sourceFunctions; }
    // Parents before the copies inlined into them.
    const std::vector<InlinedCode> &inlinedCode() const { return parts_.inlinedCode; }
    // The same for an execution record to count their calls by.
    InlineLayout inlineLayout() const;
    std::vector<CodeRange> functionRanges() const;

    struct Parts {
        std::vector<std::string> files;
        std::vector<bool> own;
        std::string root;
        std::vector<MappedInstruction> instructions;
        std::vector<Statement> statements;
        std::vector<CodeFunction> codeFunctions;
        std::vector<SourceFunction> sourceFunctions;
        std::vector<InlinedCode> inlinedCode;
    };

private:
    Parts parts_;
};

}  // namespace emu

#endif
