// The footprint report on the built image, held against the image's own ELF: the sizes against its
// section headers and symbols, the stack chain against its function symbols and their code, and the
// report's failure when the linker's stack reserve cannot hold the chain and an exception frame.
#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

// Eight registers of four bytes each. Both the check of the real reserve and the test with a
// patched reserve add it to the chain.
constexpr int kExceptionFrame = 32;  // what a fault pushes on top of the deepest chain

// The bytes are filled only for sections that are both loaded and stored in the file; for others,
// .bss among them, the vector stays empty while size still holds the section's size.
struct Section {
    std::string name;
    uint32_t type = 0, flags = 0, addr = 0, size = 0;
    std::vector<uint8_t> bytes;
};

// The value of a Thumb function has bit 0 set, so it must be masked with ~1u before it is used as
// an address. The file offset is what lets a test overwrite a symbol's value in a copy of the
// image.
struct Symbol {
    std::string name;
    uint32_t value = 0, size = 0, fileOffset = 0;  // fileOffset: where its st_value lies in the file
    int type = 0;
    unsigned shndx = 0;
};

// What readElf copies out of the file, so nothing here depends on libelf afterwards. An empty
// error means the file was opened and recognised as an ELF.
struct Elf32 {
    std::string error;
    uint32_t entry = 0;
    std::vector<Section> sections;
    std::vector<Symbol> symbols;

    const Section *section(const std::string &name) const
    {
        for (const Section &s : sections)
            if (s.name == name) return &s;
        return nullptr;
    }
    // A section that the image lacks counts as 0 bytes, which is also what a report should give
    // for it.
    uint32_t sectionSize(const std::string &name) const { return section(name) ? section(name)->size : 0; }
    const Symbol *symbol(const std::string &name) const
    {
        for (const Symbol &s : symbols)
            if (s.name == name) return &s;
        return nullptr;
    }
    // Inside a literal pool: the last mapping symbol at or before addr is $d.
    bool isData(uint32_t addr) const
    {
        // With $t at 0x100 and $d at 0x120, address 0x11E is code and 0x124 is data. The table
        // need not be sorted, since best keeps the highest address so far. With no mapping symbol
        // before the address the answer is code.
        uint32_t best = 0;
        bool data = false;
        for (const Symbol &s : symbols)
            if ((s.name == "$d" || s.name == "$t" || s.name.rfind("$d.", 0) == 0 || s.name.rfind("$t.", 0) == 0) &&
                s.value <= addr && s.value >= best) {
                best = s.value;
                data = s.name[1] == 'd';
            }
        return data;
    }
    // Reads two bytes in little-endian order, and only if both lie in one section with stored
    // bytes. Elsewhere it returns 0, which matches none of the branch, PUSH or SUB SP patterns
    // tested in this file.
    uint16_t halfword(uint32_t addr) const
    {
        for (const Section &s : sections)
            if (!s.bytes.empty() && addr >= s.addr && addr + 2 <= s.addr + s.size)
                return static_cast<uint16_t>(s.bytes[addr - s.addr] | s.bytes[addr - s.addr + 1] << 8);
        return 0;
    }
};

Elf32 readElf(const std::string &path)
{
    Elf32 img;
    // libelf requires this call before any other; without it elf_begin fails.
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY);
    // The comma expression stores the message and then returns the image, so a caller sees the
    // failure in the error field and not as an exception.
    if (fd < 0) return img.error = "cannot open " + path, img;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    GElf_Ehdr eh;
    if (!elf || !gelf_getehdr(elf, &eh)) {
        close(fd);
        return img.error = path + " is not an ELF", img;
    }
    img.entry = static_cast<uint32_t>(eh.e_entry);
    size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    // Starting from nullptr gives section 1, as libelf passes over the empty section 0.
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        Section s{elf_strptr(elf, names, sh.sh_name), sh.sh_type,
                  static_cast<uint32_t>(sh.sh_flags), static_cast<uint32_t>(sh.sh_addr),
                  static_cast<uint32_t>(sh.sh_size),  {}};
        Elf_Data *data = elf_getdata(scn, nullptr);
        // NOBITS sections have no contents in the file, and debug sections are not loaded, so
        // neither is kept. The bytes are copied because elf_end releases libelf's buffer.
        if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_ALLOC) && data && data->d_buf)
            s.bytes.assign(static_cast<uint8_t *>(data->d_buf), static_cast<uint8_t *>(data->d_buf) + data->d_size);
        if (sh.sh_type == SHT_SYMTAB && data)
            for (size_t k = 1; k < sh.sh_size / sh.sh_entsize; ++k) {
                GElf_Sym sym;
                gelf_getsym(data, static_cast<int>(k), &sym);
                // An Elf32_Sym takes 16 bytes with st_value at offset 4, so entry 3 has its value
                // at sh_offset + 3 * 16 + 4, that is 52 bytes into the table. The names come from
                // the string table that sh_link points to.
                img.symbols.push_back(
                    {elf_strptr(elf, sh.sh_link, sym.st_name), static_cast<uint32_t>(sym.st_value),
                     static_cast<uint32_t>(sym.st_size),
                     static_cast<uint32_t>(sh.sh_offset + k * sizeof(Elf32_Sym) + offsetof(Elf32_Sym, st_value)),
                     GELF_ST_TYPE(sym.st_info), sym.st_shndx});
            }
        img.sections.push_back(std::move(s));
    }
    elf_end(elf);
    close(fd);
    return img;
}

// calcChecksum for _Z12calcChecksumh, as the report names functions.
std::string baseName(const std::string &mangled)
{
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. For a name
    // that is not mangled, such as a C function's, status is not 0 and the name is kept as it is.
    std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
    std::string s = status == 0 ? d.get() : mangled;
    // 23 is the length of the text removed. This must come before the cut at the first
    // parenthesis, which would otherwise leave an empty name for a function in an anonymous
    // namespace.
    for (size_t at; (at = s.find("(anonymous namespace)::")) != std::string::npos;) s.erase(at, 23);
    s = s.substr(0, s.find('('));
    // Qualifiers are dropped as well, so ns::Type::run(int) becomes run. Functions that differ
    // only in scope or parameters therefore get the same name.
    size_t colon = s.rfind("::");
    return colon == std::string::npos ? s : s.substr(colon + 2);
}

// Thumb branch targets (BL, B, B<cond>) from `start` up to `end`; literal pools may add false ones.
std::vector<uint32_t> branchTargets(const Elf32 &img, uint32_t start, uint32_t end)
{
    std::vector<uint32_t> out;
    for (uint32_t a = start; a + 2 <= end; a += 2) {
        uint16_t h = img.halfword(a);
        // A BL takes two halfwords. Both are tested, and the second must still lie before end, so
        // that half an instruction at the edge is not decoded.
        if ((h & 0xF800) == 0xF000 && a + 4 <= end && (img.halfword(a + 2) & 0xD000) == 0xD000) {
            uint16_t l = img.halfword(a + 2);
            // Thumb stores offset bits 23 and 22 as J1 and J2, combined with the sign: each is
            // NOT(J XOR S). For F000 F802, S is 0 and both J bits are 1, so i1 and i2 are 0 and
            // the offset is 2 << 1 = 4, which gives the target a + 8.
            uint32_t s = (h >> 10) & 1, i1 = !(((l >> 13) & 1) ^ s), i2 = !(((l >> 11) & 1) ^ s);
            // The offset has 25 bits with the sign in bit 24. Shifting left by 7 moves the sign to
            // bit 31, and the signed shift back by 7 spreads it, so F7FF FFFE gives -4, a branch
            // to itself.
            int32_t off =
                static_cast<int32_t>((s << 24 | i1 << 23 | i2 << 22 | (h & 0x3FFu) << 12 | (l & 0x7FFu) << 1) << 7) >>
                7;
            // Offsets count from the address of the instruction plus 4, as the program counter
            // reads in Thumb code; the two short forms below do the same.
            out.push_back(a + 4 + off);
            // Passes over the second half of the BL, which could otherwise be decoded as a branch
            // of its own.
            a += 2;
        } else if ((h & 0xF800) == 0xE000) {
            // The 11-bit offset counts halfwords. Going up by 21 and back by only 20 extends the
            // sign and doubles the value in one step: E7FE gives -4.
            out.push_back(a + 4 + (static_cast<int32_t>((h & 0x7FFu) << 21) >> 20));
        } else if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 0xE) {
            // The same with 8 bits. Conditions 0xE and 0xF are left out above because those
            // encodings are UDF and SVC, not branches.
            out.push_back(a + 4 + (static_cast<int32_t>((h & 0xFFu) << 24) >> 23));
        }
    }
    return out;
}

// Takes "12,345" as 12345 and keeps a leading minus, which the SRAM left may have. Text without
// digits makes std::stoi throw.
int number(const std::string &text)
{
    std::string digits;
    for (char c : text)
        if (c != ',') digits += c;
    return std::stoi(digits);
}

// A row of the output that does not match its pattern leaves its keys out of figure, so the number
// of entries shows whether the whole report was understood.
struct Report {
    testsupport::ProgramRun run;
    std::map<std::string, int> figure;
    std::vector<std::pair<std::string, int>> chain;    // routine and its frame, from the entry point
    std::vector<std::pair<std::string, int>> library;  // routines without .su and their frames
};

// Picks out each name followed by a number, whatever separates the pairs: "main 24 > read 16"
// gives main with 24 and read with 16. The order is kept, which the checks of the chain rely on.
std::vector<std::pair<std::string, int>> framesIn(const std::string &list)
{
    std::vector<std::pair<std::string, int>> out;
    std::regex link(R"(([^ >,]+) (\d+))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), link); it != std::sregex_iterator(); ++it)
        out.emplace_back((*it)[1], std::stoi((*it)[2]));
    return out;
}

Report footprint(const std::string &elf)
{
    Report r;
    // The objects folder is that of the built image whichever ELF is given, so a copied image is
    // still measured with the same objects.
    r.run = testsupport::runProgram(RANVALE_PYTHON3, std::string("'") + RANVALE_FOOTPRINT + "' --elf '" + elf +
                                                         "' --objects '" + RANVALE_IMAGE_BINARY_DIR + "' --cxxfilt '" +
                                                         RANVALE_CXXFILT + "'");
    const std::regex rows[] = {
        std::regex(R"(flash +([\d,]+) bytes of ([\d,]+): code ([\d,]+), vectors ([\d,]+), constants ([\d,]+), )"
                   R"(initial values of statics ([\d,]+)\n)"),
        std::regex(R"(statics +([\d,]+) bytes of ([\d,]+): initialised ([\d,]+), zeroed ([\d,]+)\n)"),
        std::regex(R"(stack +([\d,]+) bytes deepest chain: ([^\n]*)\n +reserve (\d+) bytes \(__stack_reserve\), )"
                   R"((-?\d+) bytes of SRAM left)")};
    // Key i belongs to capture group i + 1 of the pattern with the same index, so the two tables
    // must change together. The empty key skips the stack row's second group, which is the chain
    // and not a number.
    const std::vector<std::vector<std::string>> keys = {
        {"flash", "flash_of", "code", "vectors", "constants", "initial"},
        {"statics", "sram_of", "initialised", "zeroed"},
        {"stack", "", "reserve", "sram_left"}};
    for (size_t k = 0; k < 3; ++k) {
        std::smatch m;
        if (!std::regex_search(r.run.out, m, rows[k])) continue;
        for (size_t i = 0; i < keys[k].size(); ++i)
            if (!keys[k][i].empty()) r.figure[keys[k][i]] = number(m[i + 1]);
        if (k == 2) r.chain = framesIn(m[2]);
    }
    std::smatch m;
    if (std::regex_search(r.run.out, m, std::regex(R"(library routines without \.su[^\n]*\n +([^\n]*))")))
        r.library = framesIn(m[1]);
    return r;
}

// The image and its report are read once and shared by the tests, which must not change them; the
// test that needs another reserve works on a copy of the file.
class Footprint : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        image = new Elf32(readElf(RANVALE_IMAGE_ELF));
        report = new Report(footprint(RANVALE_IMAGE_ELF));
    }
    static void TearDownTestSuite()
    {
        delete image;
        delete report;
    }
    // A fatal failure here keeps the test's body from running, so the bodies can rely on a
    // readable image and on every figure being there. The 13 are 6 of flash, 4 of statics and 3 of
    // the stack.
    void SetUp() override
    {
        ASSERT_EQ(image->error, "");
        ASSERT_EQ(report->run.status, 0) << report->run.err;
        ASSERT_EQ(report->figure.size(), 13u) << report->run.out;
    }
    int figure(const std::string &key) { return report->figure.at(key); }
    uint32_t symbolValue(const std::string &name)
    {
        const Symbol *s = image->symbol(name);
        EXPECT_NE(s, nullptr) << name;
        return s ? s->value : 0;
    }
    // The function symbols at one address (aliases share it).
    std::vector<const Symbol *> functionsAt(uint32_t addr)
    {
        // The address must be given without the Thumb bit, as the symbols' values are compared
        // with that bit masked off.
        std::vector<const Symbol *> out;
        for (const Symbol &s : image->symbols)
            if (s.type == STT_FUNC && (s.value & ~1u) == addr) out.push_back(&s);
        return out;
    }

    static Elf32 *image;
    static Report *report;
};

Elf32 *Footprint::image = nullptr;
Report *Footprint::report = nullptr;

TEST_F(Footprint, FlashAndStaticsAreTheImagesSections)
{
    // .bss takes no flash and is not PROGBITS, so it stays out of this sum. .data is counted here
    // for its initial values and again under statics for its place in SRAM.
    uint32_t loaded = 0;
    for (const Section &s : image->sections)
        if (s.type == SHT_PROGBITS && (s.flags & SHF_ALLOC)) loaded += s.size;
    EXPECT_EQ(figure("flash"), static_cast<int>(loaded));
    // The constants are not compared with a section of their own; this sum, together with the
    // checks of the other three parts, fixes their value.
    EXPECT_EQ(figure("flash"), figure("code") + figure("vectors") + figure("constants") + figure("initial"));
    EXPECT_EQ(figure("code"), static_cast<int>(image->sectionSize(".text")));
    EXPECT_EQ(figure("vectors"), static_cast<int>(image->sectionSize(".vectors")));
    EXPECT_EQ(figure("initial"), static_cast<int>(image->sectionSize(".data")));
    EXPECT_EQ(figure("flash_of"), static_cast<int>(symbolValue("__flash_length")));

    EXPECT_EQ(figure("statics"), static_cast<int>(symbolValue("__statics_end") - symbolValue("__statics_start")));
    EXPECT_EQ(figure("initialised"), static_cast<int>(image->sectionSize(".data")));
    EXPECT_EQ(figure("zeroed"), static_cast<int>(image->sectionSize(".bss")));
    // Not an equality, because alignment can leave gaps between the start and end symbols that
    // belong to neither section.
    EXPECT_GE(figure("statics"), figure("initialised") + figure("zeroed"));
    EXPECT_EQ(figure("sram_of"), static_cast<int>(symbolValue("__sram_length")));
}

// The chain starts at the entry point, each link is a function the one before branches to, and
// no frame is smaller than what its routine's first push puts on the stack.
TEST_F(Footprint, StackChainRunsFromTheEntryThroughCallsOfTheImage)
{
    const auto &chain = report->chain;
    ASSERT_GE(chain.size(), 2u) << report->run.out;
    int sum = 0;
    for (const auto &link : chain) sum += link.second;
    EXPECT_EQ(figure("stack"), sum);
    EXPECT_EQ(figure("reserve"), static_cast<int>(symbolValue("__stack_reserve")));
    EXPECT_EQ(figure("sram_left"), figure("sram_of") - figure("statics") - figure("reserve"));
    EXPECT_LE(figure("stack") + kExceptionFrame, figure("reserve"));

    // True if one of the aliases at the address has this name, since the report may have chosen
    // another alias than the first in the symbol table.
    auto named = [&](uint32_t addr, const std::string &name) {
        for (const Symbol *s : functionsAt(addr))
            if (baseName(s->name) == name) return true;
        return false;
    };
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // [start, end) of each link's routine
    for (const auto &link : chain) {
        // An end of 0 marks a link for which no function was found.
        std::pair<uint32_t, uint32_t> span{0, 0};
        for (const Symbol &s : image->symbols)
            if (s.type == STT_FUNC && baseName(s.name) == link.first) span = {s.value & ~1u, (s.value & ~1u) + s.size};
        ASSERT_NE(span.second, 0u) << link.first << " is no function of the image";
        spans.push_back(span);
    }
    EXPECT_TRUE(named(image->entry & ~1u, chain.front().first)) << chain.front().first << " is not the entry point";
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
        std::vector<uint32_t> targets = branchTargets(*image, spans[k].first, spans[k].second);
        bool calls = false;
        // A target inside the next routine counts, not only its first instruction. The false
        // targets that literal pools can add make this check looser but cannot make it fail.
        for (uint32_t t : targets) calls = calls || (t >= spans[k + 1].first && t < spans[k + 1].second);
        EXPECT_TRUE(calls) << chain[k].first << " has no branch into " << chain[k + 1].first;
    }
    // Looks at the first four halfwords only, as a push may follow another instruction or two. A
    // routine with no push there is not checked.
    for (size_t k = 0; k < chain.size(); ++k)
        for (uint32_t a = spans[k].first; a < spans[k].first + 8 && a < spans[k].second; a += 2) {
            uint16_t h = image->halfword(a);
            if ((h & 0xFE00) != 0xB400) continue;  // PUSH {reglist[, lr]}
            // Bits 0 to 7 stand for r0 to r7 and bit 8 for lr, each taking 4 bytes: B510 pushes r4
            // and lr, so the frame must be at least 8. It may be larger, because locals come on
            // top.
            EXPECT_GE(chain[k].second, 4 * __builtin_popcount(h & 0x1FF)) << chain[k].first;
            break;
        }
}

// A library routine's frame is every push and every `sub sp, #n` of its code added up.
TEST_F(Footprint, LibraryFramesAddUpTheirPushesAndStackAdjustments)
{
    ASSERT_FALSE(report->library.empty()) << report->run.out;
    for (const auto &routine : report->library) {
        const Symbol *fn = nullptr;
        for (const Symbol &s : image->symbols)
            if (s.type == STT_FUNC && s.name == routine.first) fn = &s;
        ASSERT_NE(fn, nullptr) << routine.first;
        int frame = 0;
        for (uint32_t a = fn->value & ~1u; a < (fn->value & ~1u) + fn->size; a += 2) {
            // A constant in a literal pool could look like a PUSH or a SUB SP and add to the
            // frame.
            if (image->isData(a)) continue;
            uint16_t h = image->halfword(a);
            // h still holds the first half, which matches neither test below, and the loop's own
            // step then moves to the next instruction.
            if ((h & 0xF800) == 0xF000) a += 2;  // the first half of BL: its second is no instruction
            if ((h & 0xFE00) == 0xB400) frame += 4 * __builtin_popcount(h & 0x1FF);  // PUSH
            // The immediate counts words. A routine with B5F0 (push of r4 to r7 and lr, 20 bytes)
            // and B082 (2 words, 8 bytes) has a frame of 28.
            if ((h & 0xFF80) == 0xB080) frame += 4 * (h & 0x7F);                     // SUB SP, #imm
        }
        EXPECT_EQ(routine.second, frame) << routine.first;
    }
}

// The same image with its reserve one byte short of the chain plus an exception frame fails the
// report; with exactly enough it passes.
TEST_F(Footprint, ReserveShortOfTheChainAndAnExceptionFrameFails)
{
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char dir[] = "/tmp/ranvale_footprint_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/ranvale_firmware.elf";
    // The frames of the link's code generation sit beside the image: they go along with the copy.
    std::string image_dir = RANVALE_IMAGE_BINARY_DIR;
    // If no .su file matches, the shell leaves the pattern as it is; the test for existence then
    // skips it and the command still succeeds.
    ASSERT_EQ(std::system(("cp '" + std::string(RANVALE_IMAGE_ELF) + "' '" + copy + "' && for f in '" + image_dir +
                           "'/ranvale_firmware.elf.ltrans*.su; do [ ! -e \"$f\" ] || cp \"$f\" '" + dir + "'/; done")
                              .c_str()),
              0);
    const Symbol *reserve = image->symbol("__stack_reserve");
    ASSERT_NE(reserve, nullptr);
    const int needed = figure("stack") + kExceptionFrame;
    // The two values lie on either side of the limit, so a comparison that is off by one fails for
    // one of them.
    for (int bytes : {needed - 1, needed}) {
        {
            // Opening for both reading and writing keeps the contents; writing alone would
            // truncate the copy. The surrounding block closes the file, so the new value is on
            // disk before the report reads it.
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(reserve->fileOffset);
            // The lowest byte goes first, as the image is little-endian: 1000 is written as E8 03
            // 00 00. Only the symbol's value changes, not the code or the layout.
            const char le[4] = {static_cast<char>(bytes), static_cast<char>(bytes >> 8), static_cast<char>(bytes >> 16),
                                static_cast<char>(bytes >> 24)};
            f.write(le, 4);
            ASSERT_TRUE(f.good());
        }
        Report r = footprint(copy);
        // Shows that the patched bytes are the ones the report reads; otherwise the exit status
        // below would prove nothing about the reserve.
        EXPECT_EQ(r.figure["reserve"], bytes) << r.run.out;
        // The chain must come out the same for the copy, so that the reserve is the only thing
        // that differs between a pass and a failure.
        EXPECT_EQ(r.figure["stack"], figure("stack")) << r.run.out;
        if (bytes < needed) {
            EXPECT_EQ(r.run.status, 1) << r.run.err;
            EXPECT_NE(r.run.err.find("raise __stack_reserve"), std::string::npos) << r.run.err;
        } else {
            EXPECT_EQ(r.run.status, 0) << r.run.err;
            EXPECT_EQ(r.run.err, "");
        }
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
