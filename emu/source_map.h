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

    const std::vector<std::string> &files() const { return files_; }
    // One of the project's sources on this machine: the file exists and lies under root().
    bool ownFile(int file) const { return file >= 0 && own_[static_cast<size_t>(file)]; }
    // The folder that holds the sources of the image's compile units that are on this machine.
    const std::string &root() const { return root_; }

    // Every instruction of the code, by address; literal pools and tables left out.
    const std::vector<MappedInstruction> &instructions() const { return instructions_; }
    const MappedInstruction *find(uint32_t address) const;
    const std::vector<Statement> &statements() const { return statements_; }
    const std::vector<CodeFunction> &codeFunctions() const { return codeFunctions_; }
    const std::vector<SourceFunction> &sourceFunctions() const { return sourceFunctions_; }
    std::vector<CodeRange> functionRanges() const;

private:
    std::vector<std::string> files_;
    std::vector<bool> own_;
    std::string root_;
    std::vector<MappedInstruction> instructions_;
    std::vector<Statement> statements_;
    std::vector<CodeFunction> codeFunctions_;
    std::vector<SourceFunction> sourceFunctions_;
};

}  // namespace emu

#endif
