#include "emu/source_map.h"

#include <cxxabi.h>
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

#include "emu/thumb_timing.h"

namespace emu {

namespace {

namespace fs = std::filesystem;

// A stretch of addresses the line table gives to one line.
struct LineSpan {
    uint32_t begin = 0, end = 0;
    int file = -1;
    int line = 0;
};

// A function's code or an inlined copy of one, with its place in the tree of them.
struct Scope {
    std::vector<CodeRange> ranges;
    unsigned depth = 0;
    uint32_t entry = 0;
    std::string name;
    int file = -1;
    int line = 0;
    bool outOfLine = false;
    int parent = -1;  // the copy it is inlined into
    int callFile = -1;
    int callLine = 0;
};

struct Mapping {
    uint32_t address;
    bool data;
};

std::string demangled(const std::string &name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

const char *attrString(Dwarf_Die *die, unsigned name)
{
    Dwarf_Attribute attr;
    return dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
}

// The DIE that states where `die` is declared: itself, or what it is an instance or definition of.
Dwarf_Die declaring(Dwarf_Die die)
{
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

std::string compDir(Dwarf_Die *die)
{
    Dwarf_Die cu;
    if (!dwarf_diecu(die, &cu, nullptr, nullptr)) return "";
    Dwarf_Attribute attr;
    const char *dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
    return dir ? dir : "";
}

std::string absolute(const std::string &path, const std::string &dir)
{
    fs::path p(path);
    if (p.is_relative() && !dir.empty()) p = fs::path(dir) / p;
    return p.lexically_normal().string();
}

class Reader {
public:
    Reader(const Image &image, std::vector<std::string> &files, std::vector<CodeFunction> &functions)
        : image_(image), files_(files), functions_(functions)
    {}

    void read();
    void decode(std::vector<MappedInstruction> &out, std::vector<Statement> &statements,
                std::vector<SourceFunction> &sources, std::string &root, std::vector<bool> &own);

private:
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
    uint16_t halfword(uint32_t address) const;
    bool isData(uint32_t address) const;

    const Image &image_;
    std::vector<std::string> &files_;
    std::vector<CodeFunction> &functions_;
    std::map<std::string, int> fileIds_;
    std::vector<std::string> unitSources_;  // the primary source of each compile unit
    std::vector<LineSpan> spans_;
    std::vector<Statement> statementRows_;
    std::vector<Scope> scopes_;
    std::vector<Mapping> mappings_;
    std::vector<bool> functionGlobal_;
    std::vector<std::string> functionSymbols_;  // as linked, for the functions without DWARF
};

uint16_t Reader::halfword(uint32_t address) const
{
    const auto word = image_.word(address & ~3u);
    if (!word) return 0;
    return static_cast<uint16_t>((address & 2u) ? *word >> 16 : *word & 0xFFFFu);
}

bool Reader::isData(uint32_t address) const
{
    auto it = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                               [](uint32_t a, const Mapping &m) { return a < m.address; });
    return it != mappings_.begin() && std::prev(it)->data;
}

void Reader::readSymbols(Elf *elf)
{
    Elf_Scn *section = nullptr;
    while ((section = elf_nextscn(elf, section)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(section, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
        Elf_Data *data = elf_getdata(section, nullptr);
        if (!data) continue;
        const size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < count; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym) || sym.st_shndx == SHN_UNDEF ||
                sym.st_shndx >= SHN_LORESERVE)
                continue;
            GElf_Shdr owner;
            Elf_Scn *scn = elf_getscn(elf, sym.st_shndx);
            if (!scn || !gelf_getshdr(scn, &owner) || !(owner.sh_flags & SHF_EXECINSTR)) continue;
            const char *label = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (!label || !*label) continue;
            const uint32_t address = static_cast<uint32_t>(sym.st_value) & ~1u;
            // ARM mapping symbols: $t opens Thumb code, $d data (literal pools, tables).
            if (label[0] == '$' && (label[1] == 't' || label[1] == 'd' || label[1] == 'a') &&
                (label[2] == '\0' || label[2] == '.')) {
                mappings_.push_back({address, label[1] == 'd'});
                continue;
            }
            if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
            const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
            // Aliases (the handlers that share Default_Handler): the global name stands for all.
            auto same = std::find_if(functions_.begin(), functions_.end(),
                                     [&](const CodeFunction &f) { return f.range.begin == address; });
            if (same != functions_.end()) {
                const size_t at = static_cast<size_t>(same - functions_.begin());
                if (global && !functionGlobal_[at]) {
                    same->name = demangled(label);
                    functionSymbols_[at] = label;
                    functionGlobal_[at] = true;
                }
                continue;
            }
            CodeFunction f;
            f.name = demangled(label);
            f.range = {address, address + static_cast<uint32_t>(sym.st_size)};
            functions_.push_back(f);
            functionGlobal_.push_back(global);
            functionSymbols_.push_back(label);
        }
    }
    std::stable_sort(mappings_.begin(), mappings_.end(),
                     [](const Mapping &a, const Mapping &b) { return a.address < b.address; });
}

void Reader::readUnit(Dwarf_Die *cu)
{
    const std::string dir = compDir(cu);
    if (const char *name = dwarf_diename(cu)) unitSources_.push_back(absolute(name, dir));

    Dwarf_Lines *lines = nullptr;
    size_t count = 0;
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
            const char *source = end ? nullptr : dwarf_linesrc(row, nullptr, nullptr);
            sequence.push_back({static_cast<uint32_t>(address), source ? fileIndex(absolute(source, dir)) : -1, number,
                                statement, end});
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
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        size_t next = i + 1;
        while (next + 1 < rows.size() && rows[next].address <= rows[i].address) ++next;
        const uint32_t end = rows[next].address;
        if (end <= rows[i].address || rows[i].line <= 0) continue;
        if (rows[i].statement) statementRows_.push_back({{rows[i].address, end}, rows[i].file, rows[i].line, -1});
        if (rows[i + 1].address > rows[i].address) spans_.push_back({rows[i].address, end, rows[i].file, rows[i].line});
    }
}

void Reader::walk(Dwarf_Die *parent, unsigned depth, int parentScope, const std::string &dir)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
        const int tag = dwarf_tag(&child);
        unsigned inner = depth;
        int innerScope = parentScope;
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            Scope scope;
            Dwarf_Addr base = 0, begin = 0, end = 0;
            for (ptrdiff_t off = 0; (off = dwarf_ranges(&child, off, &base, &begin, &end)) > 0;)
                if (end > begin) scope.ranges.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
            if (!scope.ranges.empty()) {
                inner = depth + 1;
                scope.depth = inner;
                Dwarf_Addr entry = 0;
                scope.entry = dwarf_entrypc(&child, &entry) == 0 ? static_cast<uint32_t>(entry) : scope.ranges[0].begin;
                const char *linkage = attrString(&child, DW_AT_linkage_name);
                if (!linkage) linkage = attrString(&child, DW_AT_MIPS_linkage_name);
                const char *plain = attrString(&child, DW_AT_name);
                scope.name = linkage ? linkage : plain ? plain : "";
                Dwarf_Die decl = declaring(child);
                if (const char *file = dwarf_decl_file(&decl)) scope.file = fileIndex(absolute(file, compDir(&decl)));
                dwarf_decl_line(&decl, &scope.line);
                scope.outOfLine = tag == DW_TAG_subprogram;
                if (!scope.outOfLine) {
                    scope.parent = parentScope;
                    Dwarf_Files *files = nullptr;
                    Dwarf_Word callFile = 0, callLine = 0;
                    Dwarf_Attribute attr;
                    Dwarf_Die cu;
                    if (dwarf_formudata(dwarf_attr(&child, DW_AT_call_file, &attr), &callFile) == 0 &&
                        dwarf_diecu(&child, &cu, nullptr, nullptr) && dwarf_getsrcfiles(&cu, &files, nullptr) == 0) {
                        if (const char *name = dwarf_filesrc(files, callFile, nullptr, nullptr))
                            scope.callFile = fileIndex(absolute(name, dir));
                    }
                    if (dwarf_formudata(dwarf_attr(&child, DW_AT_call_line, &attr), &callLine) == 0)
                        scope.callLine = static_cast<int>(callLine);
                }
                // A copy inside a copy of the same function (a part the compiler split off and
                // inlined back) is the same call: its code counts for the outer copy.
                bool nested = false;
                for (int up = parentScope; up >= 0 && !nested; up = scopes_[size_t(up)].parent)
                    nested = scopes_[size_t(up)].name == scope.name && scopes_[size_t(up)].file == scope.file &&
                             scopes_[size_t(up)].line == scope.line;
                if (!nested) {
                    if (scope.outOfLine) scope.parent = parentScope;
                    innerScope = static_cast<int>(scopes_.size());
                    scopes_.push_back(std::move(scope));
                }
            }
        }
        walk(&child, inner, innerScope, dir);
    } while (dwarf_siblingof(&child, &child) == 0);
}

struct ElfFile {
    Elf *elf = nullptr;
    Dwarf *dwarf = nullptr;
    ~ElfFile()
    {
        if (dwarf) dwarf_end(dwarf);
        if (elf) elf_end(elf);
    }
};

void Reader::read()
{
    const std::string &path = image_.path();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw ImageError(path + ": unreadable");
    ElfFile file;
    elf_version(EV_CURRENT);
    file.elf = elf_memory(bytes.data(), bytes.size());
    if (!file.elf || elf_kind(file.elf) != ELF_K_ELF) throw ImageError(path + ": not an ELF file");
    readSymbols(file.elf);
    file.dwarf = dwarf_begin_elf(file.elf, DWARF_C_READ, nullptr);
    if (!file.dwarf) throw ImageError(path + ": no debugging information (build the image with -g, do not strip it)");
    Dwarf_Off offset = 0, next = 0;
    size_t header = 0;
    while (dwarf_nextcu(file.dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(file.dwarf, offset + header, &cu)) readUnit(&cu);
        offset = next;
    }
    if (spans_.empty()) throw ImageError(path + ": no line table (build the image with -g, do not strip it)");
    std::stable_sort(spans_.begin(), spans_.end(),
                     [](const LineSpan &a, const LineSpan &b) { return a.begin < b.begin; });
}

void Reader::decode(std::vector<MappedInstruction> &out, std::vector<Statement> &statements,
                    std::vector<SourceFunction> &sources, std::string &root, std::vector<bool> &own)
{
    // The code: every function's extent and every stretch of the line table, merged.
    std::vector<CodeRange> code;
    for (const CodeFunction &f : functions_) code.push_back(f.range);
    for (const LineSpan &s : spans_) code.push_back({s.begin, s.end});
    std::sort(code.begin(), code.end(), [](const CodeRange &a, const CodeRange &b) { return a.begin < b.begin; });
    std::vector<CodeRange> merged;
    for (const CodeRange &r : code) {
        if (!merged.empty() && r.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
        else merged.push_back(r);
    }

    for (const CodeRange &r : merged) {
        for (uint32_t at = r.begin & ~1u; at < r.end;) {
            if (isData(at)) {
                at += 2;
                continue;
            }
            const uint16_t first = halfword(at), second = halfword(at + 2);
            const InstructionTiming t = thumbTiming(first, second);
            MappedInstruction m;
            m.address = at;
            m.length = static_cast<uint8_t>(t.length);
            m.conditionalBranch = t.conditionalBranch;
            out.push_back(m);
            at += t.length;
        }
    }

    // Line, innermost scope and function of each instruction.
    for (MappedInstruction &m : out) {
        // The last span starting at or before the address that holds it.
        auto it = std::upper_bound(spans_.begin(), spans_.end(), m.address,
                                   [](uint32_t a, const LineSpan &s) { return a < s.begin; });
        for (auto back = it; back != spans_.begin();) {
            --back;
            if (m.address < back->end) {
                m.file = back->file;
                m.line = back->line;
                break;
            }
            if (back->begin + 0x4000 < m.address) break;
        }
        for (size_t k = 0; k < functions_.size(); ++k)
            if (m.address >= functions_[k].range.begin && m.address < functions_[k].range.end) m.function = int(k);
    }
    // The copy a statement belongs to: the function declared last in its file at or above its
    // line encloses it; of that function's instances, the one holding its address, else the
    // nearest (a statement can sit just outside the ranges of its inlined copy).
    for (Statement st : statementRows_) {
        int declaredAt = 0;
        for (const Scope &sc : scopes_)
            if (sc.file == st.file && sc.line <= st.line) declaredAt = std::max(declaredAt, sc.line);
        uint64_t nearest = ~uint64_t(0);
        for (size_t k = 0; k < scopes_.size() && declaredAt > 0; ++k) {
            const Scope &sc = scopes_[k];
            if (sc.file != st.file || sc.line != declaredAt) continue;
            for (const CodeRange &r : sc.ranges) {
                const uint32_t a = st.code.begin;
                const uint64_t distance = a < r.begin ? r.begin - a : a >= r.end ? a - r.end + 1 : 0;
                if (distance < nearest) {
                    nearest = distance;
                    st.copy = int(k);
                }
            }
        }
        statements.push_back(st);
    }
    auto placeOf = [&out](uint32_t address) -> const MappedInstruction * {
        auto it = std::lower_bound(out.begin(), out.end(), address,
                                   [](const MappedInstruction &m, uint32_t a) { return m.address < a; });
        return it != out.end() && it->address == address ? &*it : nullptr;
    };
    for (CodeFunction &f : functions_) {
        if (const MappedInstruction *m = placeOf(f.range.begin)) {
            f.file = m->file;
            f.line = m->line;
        }
    }

    // The functions as declared: every copy that has a name, merged by file and name; then the
    // functions of the symbol table that no debugging entry describes (assembly).
    std::map<std::pair<int, std::string>, size_t> byName;
    auto addSource = [&](int file, int line, const std::string &name, const FunctionCopy &copy) {
        auto [it, fresh] = byName.emplace(std::make_pair(file, name), sources.size());
        if (fresh) sources.push_back({name, file, line, {}});
        sources[it->second].copies.push_back(copy);
    };
    for (const Scope &s : scopes_) {
        if (s.name.empty()) continue;
        FunctionCopy copy;
        copy.entry = s.entry;
        if (!s.outOfLine) copy = {s.entry, s.ranges.front().begin, s.callFile, s.callLine, s.parent};
        addSource(s.file, s.line, s.name, copy);
    }
    for (size_t k = 0; k < functions_.size(); ++k) {
        const uint32_t begin = functions_[k].range.begin;
        const bool described = std::any_of(scopes_.begin(), scopes_.end(), [begin](const Scope &s) {
            return s.outOfLine && !s.name.empty() && s.ranges[0].begin == begin;
        });
        FunctionCopy copy;
        copy.entry = begin;
        if (!described) addSource(functions_[k].file, functions_[k].line, functionSymbols_[k], copy);
    }

    // The project's sources: under the folder of the compile units whose sources are here.
    std::vector<fs::path> present;
    for (const std::string &s : unitSources_) {
        std::error_code ec;
        if (fs::is_regular_file(s, ec)) present.push_back(fs::path(s).parent_path());
    }
    if (!present.empty()) {
        fs::path common = present.front();
        for (const fs::path &p : present) {
            fs::path shared;
            for (auto a = common.begin(), b = p.begin(); a != common.end() && b != p.end() && *a == *b; ++a, ++b)
                shared /= *a;
            common = shared;
        }
        root = common.string();
    }
    own.assign(files_.size(), false);
    for (size_t k = 0; k < files_.size(); ++k) {
        std::error_code ec;
        const fs::path rel = fs::path(files_[k]).lexically_relative(root);
        const bool under = !root.empty() && !rel.empty() && *rel.begin() != "..";
        own[k] = under && fs::is_regular_file(files_[k], ec);
    }
}

}  // namespace

SourceMap SourceMap::read(const Image &image)
{
    if (image.format() != ImageFormat::elf)
        throw ImageError(image.path() + ": not an ELF file: a line table comes with the ELF the build makes");
    SourceMap map;
    Reader reader(image, map.files_, map.codeFunctions_);
    reader.read();
    reader.decode(map.instructions_, map.statements_, map.sourceFunctions_, map.root_, map.own_);
    return map;
}

const MappedInstruction *SourceMap::find(uint32_t address) const
{
    auto it = std::lower_bound(instructions_.begin(), instructions_.end(), address,
                               [](const MappedInstruction &m, uint32_t a) { return m.address < a; });
    return it != instructions_.end() && it->address == address ? &*it : nullptr;
}

std::vector<CodeRange> SourceMap::functionRanges() const
{
    std::vector<CodeRange> out;
    for (const CodeFunction &f : codeFunctions_) out.push_back(f.range);
    return out;
}

}  // namespace emu
