/*
 * Joins an ELF image's symbol table with its DWARF line table and debugging entries into one
 * address-sorted table of instructions, each tied to its line, its function and the innermost
 * inlined copy holding it. SourceMap::fromElf() drives one Reader: read() gathers symbols, line
 * spans, statement rows and scopes, then decode() decodes the Thumb code and links the rest to it.
 * Cross-references are indices into vectors, so the order in which entries are pushed is part of
 * the data. The lookups at the end are binary searches that rely on the sorting done here.
 */
#include "emu/source_map.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "emu/machine.h"
#include "emu/thumb_timing.h"

namespace emu {

namespace {

namespace fs = std::filesystem;

// Deeper nesting of debugging entries than any compiler writes for this image is not followed.
constexpr unsigned kMaxDepth = 64;

// A stretch of addresses the line table gives to one line.
struct LineSpan {
    // Half-open, `end` excluded. `file` indexes Reader::files_.
    uint32_t begin = 0, end = 0;
    int file = -1;
    int line = 0;
};

// A function's code or an inlined copy of one, with its place in the tree of them.
struct Scope {
    // Sorted by start and not empty in any stored scope: addScope() drops scopes without code in
    // flash, so later code takes front() unchecked.
    std::vector<CodeRange> ranges;
    uint32_t entry = 0;
    // The linkage name where there is one, else the plain name. A scope with neither keeps its
    // place in the tree but is listed neither as a function nor as an inlined copy.
    std::string name;
    int file = -1;
    int line = 0;
    bool outOfLine = false;
    // Index into scopes_, lower than this scope's own because a parent is stored before its
    // children are walked; -1 at the top.
    int parent = -1;  // the copy it is inlined into
    int callFile = -1;
    int callLine = 0;
};

// Code or data begins at `address` and goes on until the next mapping.
struct Mapping {
    uint32_t address;
    bool data;
};

// A function of the symbol table, with what the reading needs besides.
struct SymbolFunction {
    CodeFunction function;
    std::string symbol;  // as linked
    // Needed only while reading, to choose between several symbols at one address.
    bool global = false;
};

// The part of [begin, end) inside flash, the only place code runs from; empty when none.
CodeRange inFlash(uint64_t begin, uint64_t end)
{
    // The clamp works in 64 bits, so an end beyond the 32-bit space is cut at the end of flash
    // instead of wrapping; narrowing comes after it.
    const uint64_t lo = std::max<uint64_t>(begin, kFlash.base);
    const uint64_t hi = std::min<uint64_t>(end, kFlash.end());
    return lo < hi ? CodeRange{uint32_t(lo), uint32_t(hi)} : CodeRange{0, 0};
}

// Looks through abstract origins and specifications too, so an inlined copy finds the name stated
// on its abstract entry. Null when there is none. The string belongs to the Dwarf handle, so
// callers copy what they keep.
const char *attrString(Dwarf_Die *die, unsigned name)
{
    Dwarf_Attribute attr;
    return dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
}

// The DIE that states where `die` is declared: itself, or what it is an instance or definition of.
Dwarf_Die declaring(Dwarf_Die die)
{
    // The bound ends a chain of references that loops. When no entry states a file, the last one
    // reached is returned, and the caller's queries on it fail and leave the defaults.
    for (int hops = 0; hops < 8 && !dwarf_hasattr(&die, DW_AT_decl_file); ++hops) {
        Dwarf_Attribute attr;
        Dwarf_Die next;
        Dwarf_Attribute *ref = dwarf_attr(&die, DW_AT_abstract_origin, &attr);
        if (!ref) ref = dwarf_attr(&die, DW_AT_specification, &attr);
        if (!ref || !dwarf_formref_die(ref, &next)) break;
        die = next;
    }
    return die;
}

// The compilation directory of the unit that holds `die`, or an empty string, which leaves
// relative paths relative.
std::string compDir(Dwarf_Die *die)
{
    Dwarf_Die cu;
    if (!dwarf_diecu(die, &cu, nullptr, nullptr)) return "";
    Dwarf_Attribute attr;
    const char *dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
    return dir ? dir : "";
}

// Purely lexical: the file need not exist and links are not followed. "../src/a.c" in "/w/build"
// becomes "/w/src/a.c", so different spellings of one path share a single file index.
std::string absolute(const std::string &path, const std::string &dir)
{
    fs::path p(path);
    if (p.is_relative() && !dir.empty()) p = fs::path(dir) / p;
    return p.lexically_normal().string();
}

struct ElfFile {
    Elf *elf = nullptr;
    Dwarf *dwarf = nullptr;
    ~ElfFile()
    {
        // The Dwarf handle was begun on the Elf handle and still uses it, so it has to end first.
        if (dwarf) dwarf_end(dwarf);
        if (elf) elf_end(elf);
    }
};

// Serves one image once: read() fills the members, decode() then consumes them and moves the file
// list out. The image is held by reference and must outlive the reader.
class Reader {
public:
    explicit Reader(const Image &image) : image_(image) {}

    void read(std::vector<char> &bytes);
    void decode(SourceMap::Parts &out);

private:
    // The same path string gives the same index. Indices are handed out in order of first use and
    // stay valid, since files_ only grows until decode() moves it out.
    int fileIndex(const std::string &path)
    {
        auto it = fileIds_.find(path);
        if (it != fileIds_.end()) return it->second;
        files_.push_back(path);
        return fileIds_[path] = static_cast<int>(files_.size() - 1);
    }
    void readSymbols(Elf *elf);
    void readUnit(Dwarf_Die *cu);
    template <class Row>
    void addSequence(const std::vector<Row> &rows);
    void walk(Dwarf_Die *parent, unsigned depth, int parentScope, const std::string &dir);
    // `innerScope` receives the new scope's index only if one is stored. Otherwise it keeps the
    // caller's value, and the children attach to the nearest stored ancestor.
    void addScope(Dwarf_Die *die, bool outOfLine, int parentScope, const std::string &dir, int &innerScope);
    uint16_t halfword(uint32_t address) const;
    bool isData(uint32_t address) const;
    int functionAt(uint32_t address) const;
    void placeInlinedCode(SourceMap::Parts &out) const;

    const Image &image_;
    std::vector<std::string> files_;
    std::map<std::string, int> fileIds_;
    std::vector<std::string> unitSources_;  // the primary source of each compile unit
    std::vector<LineSpan> spans_;
    std::vector<Statement> statementRows_;
    std::vector<Scope> scopes_;
    std::vector<Mapping> mappings_;
    std::vector<SymbolFunction> functions_;  // by start, once read
};

// Little-endian: with the word 0xBF004770 at 0x100, address 0x100 gives 0x4770 and 0x102 gives
// 0xBF00. Where the image has no word the result is 0.
uint16_t Reader::halfword(uint32_t address) const
{
    const auto word = image_.word(address & ~3u);
    if (!word) return 0;
    return static_cast<uint16_t>((address & 2u) ? *word >> 16 : *word & 0xFFFFu);
}

// The last mapping at or below the address decides; an address before the first one counts as
// code.
bool Reader::isData(uint32_t address) const
{
    auto it = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                               [](uint32_t a, const Mapping &m) { return a < m.address; });
    return it != mappings_.begin() && std::prev(it)->data;
}

// The index is also valid in Parts::codeFunctions, because decode() copies functions_ there in the
// same order.
int Reader::functionAt(uint32_t address) const
{
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uint32_t a, const SymbolFunction &f) { return a < f.function.range.begin; });
    // Functions do not nest: the last one starting at or below holds it, or none does.
    if (it == functions_.begin()) return -1;
    --it;
    return address < it->function.range.end ? static_cast<int>(it - functions_.begin()) : -1;
}

void Reader::readSymbols(Elf *elf)
{
    // Keyed by start address: it keeps one symbol per address and hands them back in ascending
    // order.
    std::map<uint32_t, SymbolFunction> byStart;
    Elf_Scn *section = nullptr;
    while ((section = elf_nextscn(elf, section)) != nullptr) {
        GElf_Shdr sh;
        // A zero entry size would make the division below fail.
        if (!gelf_getshdr(section, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
        Elf_Data *data = elf_getdata(section, nullptr);
        if (!data) continue;
        const size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < count; ++k) {
            GElf_Sym sym;
            // Undefined symbols and the reserved indices (absolute, common) name no section whose
            // flags could be tested.
            if (!gelf_getsym(data, static_cast<int>(k), &sym) || sym.st_shndx == SHN_UNDEF ||
                sym.st_shndx >= SHN_LORESERVE)
                continue;
            GElf_Shdr owner;
            Elf_Scn *scn = elf_getscn(elf, sym.st_shndx);
            if (!scn || !gelf_getshdr(scn, &owner) || !(owner.sh_flags & SHF_EXECINSTR)) continue;
            const char *label = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (!label || !*label) continue;
            // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the
            // address: 0x101 means code at 0x100.
            const uint32_t address = static_cast<uint32_t>(sym.st_value) & ~1u;
            // ARM mapping symbols: $t opens Thumb code, $d data (literal pools, tables).
            if (label[0] == '$' && (label[1] == 't' || label[1] == 'd' || label[1] == 'a') &&
                (label[2] == '\0' || label[2] == '.')) {
                // $a counts as code, like $t. Mapping symbols are not of function type, so they
                // have to be taken here, before the test below drops them.
                mappings_.push_back({address, label[1] == 'd'});
                continue;
            }
            // A symbol without a size gives an empty range and is dropped, as is a function that
            // starts outside flash.
            const CodeRange range = inFlash(address, uint64_t(address) + sym.st_size);
            if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || range.begin == range.end || range.begin != address) continue;
            const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
            // Aliases (the handlers that share Default_Handler): the global name stands for all.
            auto [it, fresh] = byStart.emplace(address, SymbolFunction{});
            // A global replaces a local; between two of the same kind the first in the table
            // stays.
            if (!fresh && (it->second.global || !global)) continue;
            it->second.function.name = demangled(label);
            it->second.function.range = range;
            it->second.symbol = label;
            it->second.global = global;
        }
    }
    // Starts are distinct and ascending, so cutting each function at the next start leaves
    // functions_ sorted and free of overlap, which functionAt() needs. With one at [0x100, 0x120)
    // and the next at 0x110, the first becomes [0x100, 0x110).
    for (auto &entry : byStart) {
        // A function reaching into the next one ends where that one begins.
        if (!functions_.empty() && functions_.back().function.range.end > entry.first)
            functions_.back().function.range.end = entry.first;
        functions_.push_back(std::move(entry.second));
    }
    // Stable, so that of several mappings at one address the last in the symbol table is the one
    // isData() finds.
    std::stable_sort(mappings_.begin(), mappings_.end(),
                     [](const Mapping &a, const Mapping &b) { return a.address < b.address; });
}

void Reader::readUnit(Dwarf_Die *cu)
{
    const std::string dir = compDir(cu);
    if (const char *name = dwarf_diename(cu)) unitSources_.push_back(absolute(name, dir));

    Dwarf_Lines *lines = nullptr;
    size_t count = 0;
    // A unit without a readable line table still has its debugging entries walked below.
    if (dwarf_getsrclines(cu, &lines, &count) == 0) {
        struct Row {
            uint32_t address;
            int file, line;
            bool statement, end;
        };
        std::vector<Row> sequence;
        for (size_t i = 0; i < count; ++i) {
            Dwarf_Line *row = dwarf_onesrcline(lines, i);
            Dwarf_Addr address = 0;
            int number = 0;
            bool end = false, statement = false;
            if (!row || dwarf_lineaddr(row, &address) != 0 || dwarf_lineno(row, &number) != 0) continue;
            dwarf_lineendsequence(row, &end);
            dwarf_linebeginstatement(row, &statement);
            // The end row only marks the address just past the sequence, so it gets no file.
            const char *source = end ? nullptr : dwarf_linesrc(row, nullptr, nullptr);
            // An address beyond 32 bits is capped rather than wrapped, so it cannot turn into a
            // low one.
            sequence.push_back({static_cast<uint32_t>(std::min<Dwarf_Addr>(address, UINT32_MAX)),
                                source ? fileIndex(absolute(source, dir)) : -1, number, statement, end});
            // Addresses rise only within a sequence, so each is handled by itself once its end row
            // arrives.
            if (end) {
                addSequence(sequence);
                sequence.clear();
            }
        }
    }
    walk(cu, 0, -1, dir);
}

// Rows of one sequence, in address order, the end row last. Where several rows share an address
// the last one gives its instructions their line; each statement row among them marks its line.
template <class Row>
void Reader::addSequence(const std::vector<Row> &rows)
{
    size_t next = 0;  // the first row above the current one's address
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        next = std::max(next, i + 1);
        while (next + 1 < rows.size() && rows[next].address <= rows[i].address) ++next;
        const CodeRange code = inFlash(rows[i].address, rows[next].address);
        if (code.begin == code.end || rows[i].line <= 0) continue;
        if (rows[i].statement) statementRows_.push_back({code, rows[i].file, rows[i].line, -1});
        if (rows[i + 1].address > rows[i].address) spans_.push_back({code.begin, code.end, rows[i].file, rows[i].line});
    }
}

void Reader::addScope(Dwarf_Die *die, bool outOfLine, int parentScope, const std::string &dir, int &innerScope)
{
    Scope scope;
    Dwarf_Addr base = 0, begin = 0, end = 0;
    // Covers a single low/high pair as well as a range list. The call returns the offset to
    // continue from, 0 after the last range and a negative number on error; both of those end the
    // loop.
    for (ptrdiff_t off = 0; (off = dwarf_ranges(die, off, &base, &begin, &end)) > 0;) {
        const CodeRange r = inFlash(begin, end);
        if (r.begin != r.end) scope.ranges.push_back(r);
    }
    // Abstract entries and mere declarations have no code and end here, as does code outside
    // flash.
    if (scope.ranges.empty()) return;
    std::sort(scope.ranges.begin(), scope.ranges.end(),
              [](const CodeRange &a, const CodeRange &b) { return a.begin < b.begin; });
    Dwarf_Addr entry = 0;
    // In code split over several ranges the entry need not be the lowest address; the lowest start
    // serves only when no entry is stated.
    scope.entry = dwarf_entrypc(die, &entry) == 0 ? static_cast<uint32_t>(entry) : scope.ranges[0].begin;
    // The linkage name tells overloads apart. The MIPS attribute is the older spelling of the same
    // thing, and C functions usually have the plain name only.
    const char *linkage = attrString(die, DW_AT_linkage_name);
    if (!linkage) linkage = attrString(die, DW_AT_MIPS_linkage_name);
    const char *plain = attrString(die, DW_AT_name);
    scope.name = linkage ? linkage : plain ? plain : "";
    Dwarf_Die decl = declaring(*die);
    // A file number counts in the table of the unit that declares the function, which may differ
    // from the unit being walked, so the directory is taken from the declaring entry.
    if (const char *file = dwarf_decl_file(&decl)) scope.file = fileIndex(absolute(file, compDir(&decl)));
    dwarf_decl_line(&decl, &scope.line);
    scope.outOfLine = outOfLine;
    scope.parent = parentScope;
    if (!outOfLine) {
        Dwarf_Files *files = nullptr;
        Dwarf_Word callFile = 0, callLine = 0;
        Dwarf_Attribute attr;
        Dwarf_Die cu;
        if (dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attr), &callFile) == 0 &&
            dwarf_diecu(die, &cu, nullptr, nullptr) && dwarf_getsrcfiles(&cu, &files, nullptr) == 0) {
            if (const char *name = dwarf_filesrc(files, callFile, nullptr, nullptr))
                scope.callFile = fileIndex(absolute(name, dir));
        }
        if (dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attr), &callLine) == 0)
            scope.callLine = static_cast<int>(std::min<Dwarf_Word>(callLine, INT32_MAX));
    }
    // A copy inside a copy of the same function (a part the compiler split off and inlined back)
    // is the same call: its code counts for the outer copy.
    for (int up = parentScope; up >= 0; up = scopes_[size_t(up)].parent) {
        // Returning here leaves `innerScope` at the parent, so copies nested in the skipped one
        // attach to the enclosing scope and are not lost.
        const Scope &s = scopes_[size_t(up)];
        if (s.name == scope.name && s.file == scope.file && s.line == scope.line) return;
    }
    // Taken before the push, so it is the index the scope is about to get. placeInlinedCode()
    // relies on parents standing before their children.
    innerScope = static_cast<int>(scopes_.size());
    scopes_.push_back(std::move(scope));
}

void Reader::walk(Dwarf_Die *parent, unsigned depth, int parentScope, const std::string &dir)
{
    Dwarf_Die child;
    if (depth >= kMaxDepth || dwarf_child(parent, &child) != 0) return;
    do {
        const int tag = dwarf_tag(&child);
        // Blocks, namespaces and other entries are walked through with their parent's scope, so a
        // copy inside a nested block still attaches to the function around it.
        int innerScope = parentScope;
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine)
            addScope(&child, tag == DW_TAG_subprogram, parentScope, dir, innerScope);
        walk(&child, depth + 1, innerScope, dir);
    } while (dwarf_siblingof(&child, &child) == 0);
}

// Throws ImageError when the bytes are not ELF, carry no DWARF or give no line span in flash. What
// it keeps is copied out, so nothing refers to `bytes` after it returns.
void Reader::read(std::vector<char> &bytes)
{
    const std::string &path = image_.path();
    ElfFile file;
    // libelf requires this call before its other functions.
    elf_version(EV_CURRENT);
    // libelf works on the buffer in place, so `bytes` must stay unchanged until `file` is
    // destroyed.
    file.elf = elf_memory(bytes.data(), bytes.size());
    if (!file.elf || elf_kind(file.elf) != ELF_K_ELF) throw ImageError(path + ": not an ELF file");
    readSymbols(file.elf);
    file.dwarf = dwarf_begin_elf(file.elf, DWARF_C_READ, nullptr);
    if (!file.dwarf) throw ImageError(path + ": no debugging information (build the image with -g, do not strip it)");
    Dwarf_Off offset = 0, next = 0;
    size_t header = 0;
    // Units follow one another: the unit's own entry lies just behind its header, and `next` is
    // the offset of the following unit. The loop ends at the last unit or on an error.
    while (dwarf_nextcu(file.dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(file.dwarf, offset + header, &cu)) readUnit(&cu);
        offset = next;
    }
    if (spans_.empty()) throw ImageError(path + ": no line table (build the image with -g, do not strip it)");
    // Spans of different units come together here. Among equal starts the one read last stays
    // last, and decode() picks that one.
    std::stable_sort(spans_.begin(), spans_.end(),
                     [](const LineSpan &a, const LineSpan &b) { return a.begin < b.begin; });
}

// The inlined copies whose function lies where the symbol table has one (not code the linker
// dropped, which the debugging entries may still place at its old address), and the innermost of
// them at each instruction.
void Reader::placeInlinedCode(SourceMap::Parts &out) const
{
    // A function out of line somewhere is named as the symbol table names it, copies and all.
    std::map<std::tuple<int, int, std::string>, std::string> symbolName;
    // File, line and name together identify a function across its copies. The scope must start
    // exactly where a symbol does; otherwise it gives no name here, and the copies use their own
    // name demangled.
    for (const Scope &s : scopes_) {
        if (!s.outOfLine || s.name.empty()) continue;
        const int symbol = functionAt(s.ranges.front().begin);
        if (symbol >= 0 && functions_[size_t(symbol)].function.range.begin == s.ranges.front().begin)
            symbolName.emplace(std::make_tuple(s.file, s.line, s.name), functions_[size_t(symbol)].function.name);
    }
    // From a scope's index to its index in out.inlinedCode; -1 for scopes that are not placed.
    std::vector<int> inlinedOf(scopes_.size(), -1);
    for (size_t k = 0; k < scopes_.size(); ++k) {
        const Scope &s = scopes_[k];
        if (s.outOfLine || s.name.empty()) continue;
        // Climbs through the enclosing copies to the out-of-line function whose code holds this
        // one.
        int home = s.parent;
        while (home >= 0 && !scopes_[size_t(home)].outOfLine) home = scopes_[size_t(home)].parent;
        if (home < 0) continue;
        const int symbol = functionAt(scopes_[size_t(home)].ranges.front().begin);
        if (symbol < 0 || functions_[size_t(symbol)].function.range.begin != scopes_[size_t(home)].ranges.front().begin)
            continue;
        const auto named = symbolName.find(std::make_tuple(s.file, s.line, s.name));
        // The hull starts inverted, so the min and max below can build it up. A copy that ends up
        // with no instruction keeps it that way.
        InlinedCode code{named != symbolName.end() ? named->second : demangled(s.name),
                         s.file,
                         s.line,
                         s.ranges,
                         {~0u, 0},
                         s.entry,
                         -1,
                         s.callFile,
                         s.callLine};
        // The nearest enclosing copy that was itself placed. Unnamed ones in between are skipped,
        // and -1 means directly inside the function.
        for (int up = s.parent; up != home && code.parent < 0; up = scopes_[size_t(up)].parent)
            code.parent = inlinedOf[size_t(up)];
        inlinedOf[k] = static_cast<int>(out.inlinedCode.size());
        out.inlinedCode.push_back(std::move(code));
    }
    // Parents come first, so a copy inside another takes its own instructions from it.
    auto encloses = [&out](int outer, int copy) {
        // True when `outer` is `copy` or one of its ancestors, or when it is -1, an instruction no
        // copy has taken yet.
        for (int up = copy; up >= 0; up = out.inlinedCode[size_t(up)].parent)
            if (up == outer) return true;
        return outer < 0;
    };
    // With copy 0 over [0x100, 0x120) and copy 1, its child, over [0x108, 0x110), the first pass
    // marks all instructions 0 and the second changes those in [0x108, 0x110) to 1. An overlapping
    // copy that is no descendant takes nothing away.
    for (size_t k = 0; k < out.inlinedCode.size(); ++k) {
        for (const CodeRange &r : out.inlinedCode[k].ranges) {
            auto it = std::lower_bound(out.instructions.begin(), out.instructions.end(), r.begin,
                                       [](const MappedInstruction &m, uint32_t a) { return m.address < a; });
            for (; it != out.instructions.end() && it->address < r.end; ++it)
                if (encloses(it->inlined, static_cast<int>(k))) it->inlined = static_cast<int>(k);
        }
    }
    // Each instruction widens the hull of its copy and of all the copies around it, so a parent's
    // hull spans its children's instructions even where its own ranges leave them out.
    for (const MappedInstruction &m : out.instructions) {
        for (int up = m.inlined; up >= 0; up = out.inlinedCode[size_t(up)].parent) {
            CodeRange &hull = out.inlinedCode[size_t(up)].hull;
            hull.begin = std::min(hull.begin, m.address);
            hull.end = std::max(hull.end, m.address + m.length);
        }
    }
}

// The steps build on each other: the instruction table comes first, since lines, function places
// and inlined copies are all looked up in it, and the functions get their file and line before
// they are copied to the output.
void Reader::decode(SourceMap::Parts &out)
{
    // The code: every function's extent and every stretch of the line table, merged; all in flash.
    std::vector<CodeRange> code;
    // Both sources are needed: assembly may have a symbol but no lines, and code with lines may
    // lie under no sized symbol.
    for (const SymbolFunction &f : functions_) code.push_back(f.function.range);
    for (const LineSpan &s : spans_) code.push_back({s.begin, s.end});
    std::sort(code.begin(), code.end(), [](const CodeRange &a, const CodeRange &b) { return a.begin < b.begin; });
    std::vector<CodeRange> merged;
    for (const CodeRange &r : code) {
        // Ranges that merely touch are joined too, so decoding runs on across the seam: [0x100,
        // 0x110) and [0x110, 0x118) become [0x100, 0x118).
        if (!merged.empty() && r.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
        else merged.push_back(r);
    }
    for (const CodeRange &r : merged) {
        for (uint32_t at = r.begin & ~1u; at < r.end;) {
            // Literal pools and tables would decode as nonsense and could shift the boundaries
            // after them, so they are passed over a halfword at a time until code resumes.
            if (isData(at)) {
                at += 2;
                continue;
            }
            // The length is known only after decoding, so the second halfword is read even for a
            // short instruction; beyond the image it reads as 0.
            const uint16_t first = halfword(at), second = halfword(at + 2);
            const InstructionTiming t = thumbTiming(first, second);
            MappedInstruction m;
            m.address = at;
            m.length = static_cast<uint8_t>(t.length);
            m.conditionalBranch = t.conditionalBranch;
            m.function = functionAt(at);
            // Pushed in ascending address order, which the binary searches over this table depend
            // on.
            out.instructions.push_back(m);
            at += t.length;
        }
    }

    // The line of each instruction: the latest span starting at or below it that holds it.
    for (MappedInstruction &m : out.instructions) {
        auto it = std::upper_bound(spans_.begin(), spans_.end(), m.address,
                                   [](uint32_t a, const LineSpan &s) { return a < s.begin; });
        if (it == spans_.begin()) continue;
        const LineSpan &s = *std::prev(it);
        if (m.address < s.end) {
            m.file = s.file;
            m.line = s.line;
        }
    }

    // The copy a statement belongs to: the function declared last in its file at or above its
    // line encloses it; of that function's copies, the one holding its address, else the nearest
    // (a statement can sit just outside the ranges of its inlined copy).
    std::map<int, std::vector<int>> declaredLines;                                 // file -> decl lines, sorted
    std::map<std::pair<int, int>, std::vector<std::pair<CodeRange, int>>> copies;  // by begin
    for (size_t k = 0; k < scopes_.size(); ++k) {
        const Scope &sc = scopes_[k];
        declaredLines[sc.file].push_back(sc.line);
        // Each range is entered separately, so a function split into distant parts is found near
        // any of them.
        for (const CodeRange &r : sc.ranges) copies[{sc.file, sc.line}].emplace_back(r, int(k));
    }
    for (auto &entry : declaredLines) {
        std::sort(entry.second.begin(), entry.second.end());
        entry.second.erase(std::unique(entry.second.begin(), entry.second.end()), entry.second.end());
    }
    for (auto &entry : copies)
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const auto &a, const auto &b) { return a.first.begin < b.first.begin; });
    for (Statement st : statementRows_) {
        const auto lines = declaredLines.find(st.file);
        if (lines != declaredLines.end()) {
            auto above = std::upper_bound(lines->second.begin(), lines->second.end(), st.line);
            if (above != lines->second.begin()) {
                const std::vector<std::pair<CodeRange, int>> &ranges = copies[{st.file, *std::prev(above)}];
                const uint32_t a = st.code.begin;
                auto next = std::upper_bound(ranges.begin(), ranges.end(), a,
                                             [](uint32_t v, const auto &r) { return v < r.first.begin; });
                // For ranges [0x100, 0x110) and [0x120, 0x130), a statement at 0x114 is 12 before
                // the upper and 5 past the lower (counted from its last byte), so the lower wins;
                // at 0x11C it is 4 against 13 and the upper wins. Inside a range the distance is
                // 0, and a tie goes to the lower.
                uint64_t nearest = ~uint64_t(0);
                if (next != ranges.end()) {
                    nearest = next->first.begin - a;
                    st.copy = next->second;
                }
                if (next != ranges.begin()) {
                    const auto &below = *std::prev(next);
                    const uint64_t distance = a < below.first.end ? 0 : uint64_t(a) - below.first.end + 1;
                    if (distance <= nearest) st.copy = below.second;
                }
            }
        }
        out.statements.push_back(st);
    }

    // Matches only an address where an instruction starts; null for data or the middle of an
    // instruction.
    auto placeOf = [&out](uint32_t address) -> const MappedInstruction * {
        auto it = std::lower_bound(out.instructions.begin(), out.instructions.end(), address,
                                   [](const MappedInstruction &m, uint32_t a) { return m.address < a; });
        return it != out.instructions.end() && it->address == address ? &*it : nullptr;
    };
    // This is the line of the function's first instruction, which can differ from the line of its
    // declaration.
    for (SymbolFunction &f : functions_) {
        if (const MappedInstruction *m = placeOf(f.function.range.begin)) {
            f.function.file = m->file;
            f.function.line = m->line;
        }
    }

    // The functions as declared: every copy that has a name, merged by file and name; then the
    // functions of the symbol table that no debugging entry describes (assembly).
    std::map<std::pair<int, std::string>, size_t> byName;
    // The first copy seen sets the line; later ones of the same file and name only add to
    // `copies`. The size passed to emplace() is the index the new entry is about to take.
    auto addSource = [&](int file, int line, const std::string &name, const FunctionCopy &copy) {
        auto [it, fresh] = byName.emplace(std::make_pair(file, name), out.sourceFunctions.size());
        if (fresh) out.sourceFunctions.push_back({name, file, line, {}});
        out.sourceFunctions[it->second].copies.push_back(copy);
    };
    std::set<uint32_t> described;
    for (size_t k = 0; k < scopes_.size(); ++k) {
        const Scope &s = scopes_[k];
        if (s.name.empty()) continue;
        FunctionCopy copy;
        copy.entry = s.entry;
        if (s.outOfLine) described.insert(s.ranges.front().begin);
        else copy = {s.entry, s.ranges.front().begin, s.callFile, s.callLine, s.parent, -1};
        // The scope's index, the same numbering as Statement::copy and the parent passed above, so
        // the three can be matched with each other.
        copy.id = static_cast<int>(k);
        addSource(s.file, s.line, s.name, copy);
    }
    placeInlinedCode(out);
    for (const SymbolFunction &f : functions_) {
        FunctionCopy copy;
        copy.entry = f.function.range.begin;
        // The linked name is used because scopes prefer linkage names too; codeFunctions carries
        // the demangled one.
        if (!described.count(copy.entry)) addSource(f.function.file, f.function.line, f.symbol, copy);
        out.codeFunctions.push_back(f.function);
    }

    // The project's sources: under the folder of the compile units whose sources are here.
    std::vector<fs::path> present;
    // Units whose source is not on this machine, such as those of prebuilt libraries, have no say
    // in where the root lies.
    for (const std::string &s : unitSources_) {
        std::error_code ec;
        if (fs::is_regular_file(s, ec)) present.push_back(fs::path(s).parent_path());
    }
    if (!present.empty()) {
        fs::path common = present.front();
        for (const fs::path &p : present) {
            fs::path shared;
            // Compared folder by folder, not by character: "/w/app/src" and "/w/app/lib" share
            // "/w/app", while "/w/app" and "/w/apple" share only "/w".
            for (auto a = common.begin(), b = p.begin(); a != common.end() && b != p.end() && *a == *b; ++a, ++b)
                shared /= *a;
            common = shared;
        }
        out.root = common.string();
    }
    out.own.assign(files_.size(), false);
    for (size_t k = 0; k < files_.size(); ++k) {
        std::error_code ec;
        const fs::path rel = fs::path(files_[k]).lexically_relative(out.root);
        // A relative path that begins with ".." leads out of the root, and an empty one means no
        // such path can be formed. With no root found, no file counts as the project's own.
        const bool under = !out.root.empty() && !rel.empty() && *rel.begin() != "..";
        out.own[k] = under && fs::is_regular_file(files_[k], ec);
    }
    // Moved last, because the loop above still reads the paths. Afterwards the reader's file
    // indices refer to out.files.
    out.files = std::move(files_);
}

}  // namespace

SourceMap SourceMap::read(const Image &image)
{
    if (image.format() != ImageFormat::elf)
        throw ImageError(image.path() + ": not an ELF file: a line table comes with the ELF the build makes");
    std::ifstream in(image.path(), std::ios::binary);
    if (!in) throw ImageError(image.path() + ": unreadable");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fromElf(image, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

SourceMap SourceMap::fromElf(const Image &image, const std::vector<uint8_t> &elf)
{
    // A private copy, because libelf takes a writable buffer.
    std::vector<char> bytes(elf.begin(), elf.end());
    Reader reader(image);
    reader.read(bytes);
    SourceMap map;
    reader.decode(map.parts_);
    return map;
}

// Only the first byte of an instruction matches: the second half of a 4-byte one gives null, as
// does data.
const MappedInstruction *SourceMap::find(uint32_t address) const
{
    const std::vector<MappedInstruction> &all = parts_.instructions;
    auto it = std::lower_bound(all.begin(), all.end(), address,
                               [](const MappedInstruction &m, uint32_t a) { return m.address < a; });
    return it != all.end() && it->address == address ? &*it : nullptr;
}

// Index into codeFunctions, or -1. The instruction table answers first; the search by range covers
// addresses that start no instruction, such as a literal pool within a function.
int SourceMap::functionAt(uint32_t address) const
{
    if (const MappedInstruction *m = find(address)) return m->function;
    const std::vector<CodeFunction> &all = parts_.codeFunctions;
    auto it = std::upper_bound(all.begin(), all.end(), address,
                               [](uint32_t a, const CodeFunction &f) { return a < f.range.begin; });
    if (it == all.begin() || address >= std::prev(it)->range.end) return -1;
    return static_cast<int>(std::prev(it) - all.begin());
}

InlineLayout SourceMap::inlineLayout() const
{
    InlineLayout layout;
    // Pushed in the order of inlinedCode, so the parent indices hold in the layout too.
    for (const InlinedCode &c : parts_.inlinedCode) layout.copies.push_back({c.entry, c.hull, c.parent});
    uint32_t end = 0;
    for (const MappedInstruction &m : parts_.instructions) {
        // `code` lists changes only: each entry holds from its address up to the next, -1 for no
        // copy. With 2-byte instructions of copy 0 at 0x102, 0x104 and 0x108, the gap at 0x106
        // closes the copy, giving (0x102, 0), (0x106, -1), (0x108, 0) and, after the loop, (0x10A,
        // -1).
        if (m.address != end && !layout.code.empty() && layout.code.back().second >= 0)
            layout.code.emplace_back(end, -1);
        if (layout.code.empty() ? m.inlined >= 0 : layout.code.back().second != m.inlined)
            layout.code.emplace_back(m.address, m.inlined);
        end = m.address + m.length;
    }
    if (!layout.code.empty() && layout.code.back().second >= 0) layout.code.emplace_back(end, -1);
    return layout;
}

// In the order of codeFunctions, so an index from functionAt() fits here as well.
std::vector<CodeRange> SourceMap::functionRanges() const
{
    std::vector<CodeRange> out;
    for (const CodeFunction &f : parts_.codeFunctions) out.push_back(f.range);
    return out;
}

}  // namespace emu
