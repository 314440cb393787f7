// The cross-built image checked from its ELF: vector table, entry point, flash and SRAM budget,
// that nothing of the C library or the C++ runtime was linked in, and that the board's
// peripheral windows stay clear of the memories.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mspm0c110x/regs.h"
#include "platform/sim/board.h"

namespace {

using mspm0::kFlashBase;
using mspm0::kFlashSize;
using mspm0::kSramBase;
using mspm0::kSramSize;
// One past the last SRAM byte. The stack grows down and a push lowers the pointer first, so this
// address itself is not written.
constexpr uint32_t kStackTop = kSramBase + kSramSize;
constexpr int kVectorWords = 48;

// bytes is filled for SHT_PROGBITS sections only; .bss has an address and a size but leaves it
// empty.
struct SectionInfo {
    std::string name;
    uint32_t addr = 0, size = 0, type = 0, flags = 0;
    std::vector<uint8_t> bytes;
};

struct SymbolInfo {
    uint32_t value = 0, size = 0;
    int bind = 0, type = 0;
    unsigned shndx = 0;
};

// Holds copies of what the tests need, so nothing points into libelf's memory once load has closed
// the file. If loaded is false, error says why.
struct Image {
    bool loaded = false;
    std::string error;
    uint32_t entry = 0;
    std::vector<SectionInfo> sections;
    std::vector<GElf_Phdr> segments;
    // Local symbols of different object files may share a name, hence a multimap; symbol() returns
    // one of them. Undefined symbols are stored here too, as well as in undefined.
    std::multimap<std::string, SymbolInfo> symbols;
    std::vector<std::string> undefined;

    const SymbolInfo *symbol(const std::string &name) const
    {
        auto it = symbols.find(name);
        return it == symbols.end() ? nullptr : &it->second;
    }
    // Searches by run address, so .data answers at its SRAM address and not at its flash copy.
    // Debug sections are SHT_PROGBITS too, but lie at address 0 without SHF_ALLOC, so without the
    // flag test they could match a low address.
    const SectionInfo *sectionAt(uint32_t addr) const
    {
        for (const auto &s : sections)
            if ((s.flags & SHF_ALLOC) && s.type == SHT_PROGBITS && addr >= s.addr && addr < s.addr + s.size) return &s;
        return nullptr;
    }
    // Reads a little-endian word of the loaded image at a flash address.
    bool word(uint32_t addr, uint32_t &out) const
    {
        // All four bytes must lie in one section; otherwise out is left alone and the result is
        // false.
        const SectionInfo *s = sectionAt(addr);
        if (!s || addr + 4 > s->addr + s->size) return false;
        const uint8_t *p = s->bytes.data() + (addr - s->addr);
        // The top byte is widened to uint32_t first, because as an int a value of 0x80 or more
        // shifted by 24 would reach the sign bit. Bytes FE E7 00 00 give 0x0000E7FE.
        out = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
        return true;
    }
};

Image load(const char *path)
{
    Image img;
    // libelf requires elf_version before its other calls. The failure returns use the comma
    // operator: they set error, then return img with loaded still false.
    if (elf_version(EV_CURRENT) == EV_NONE) return img.error = "libelf too old", img;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return img.error = std::string("cannot open ") + path, img;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    GElf_Ehdr eh;
    // The conditions run left to right, so elf is checked before it is used. It may still be null
    // inside the branch, and it has to be ended before its descriptor is closed.
    if (!elf || elf_kind(elf) != ELF_K_ELF || !gelf_getehdr(elf, &eh) || eh.e_machine != EM_ARM) {
        if (elf) elf_end(elf);
        close(fd);
        return img.error = std::string(path) + " is not an ARM ELF", img;
    }
    img.entry = static_cast<uint32_t>(eh.e_entry);
    size_t shstrndx = 0, nphdr = 0;
    elf_getshdrstrndx(elf, &shstrndx);
    elf_getphdrnum(elf, &nphdr);
    for (size_t i = 0; i < nphdr; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph)) img.segments.push_back(ph);
    }
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        SectionInfo s;
        s.name = elf_strptr(elf, shstrndx, sh.sh_name);
        s.addr = static_cast<uint32_t>(sh.sh_addr);
        s.size = static_cast<uint32_t>(sh.sh_size);
        s.type = sh.sh_type;
        s.flags = static_cast<uint32_t>(sh.sh_flags);
        Elf_Data *data = elf_getdata(scn, nullptr);
        // The bytes are copied because elf_end frees libelf's buffers.
        if (sh.sh_type == SHT_PROGBITS && data && data->d_buf)
            s.bytes.assign(static_cast<uint8_t *>(data->d_buf), static_cast<uint8_t *>(data->d_buf) + data->d_size);
        if (sh.sh_type == SHT_SYMTAB && data) {
            size_t count = sh.sh_size / sh.sh_entsize;
            // Entry 0 of a symbol table is a reserved null symbol. sh_link is the index of the
            // string table that holds the names.
            for (size_t k = 1; k < count; ++k) {
                GElf_Sym sym;
                gelf_getsym(data, static_cast<int>(k), &sym);
                std::string name = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (name.empty()) continue;
                if (sym.st_shndx == SHN_UNDEF) img.undefined.push_back(name);
                img.symbols.emplace(name,
                                    SymbolInfo{static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size),
                                               GELF_ST_BIND(sym.st_info), GELF_ST_TYPE(sym.st_info), sym.st_shndx});
            }
        }
        img.sections.push_back(std::move(s));
    }
    elf_end(elf);
    close(fd);
    img.loaded = true;
    return img;
}

// The image is read once for the suite and shared; the tests only read it. SetUp uses a fatal
// assertion, so if loading failed no test body runs against an empty image, and the loader's error
// is reported instead.
class ImageLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image = new Image(load(RANVALE_IMAGE_ELF)); }
    static void TearDownTestSuite() { delete image; }
    void SetUp() override { ASSERT_TRUE(image->loaded) << image->error; }

    static uint32_t vectorWord(int n)
    {
        // ASSERT needs a function returning void, so a failed read is recorded with EXPECT and
        // this filler value goes back to the caller.
        uint32_t w = 0xDEADBEEF;
        EXPECT_TRUE(image->word(kFlashBase + 4 * n, w)) << "vector word " << n << " not in the image";
        return w;
    }
    static uint32_t symbolValue(const std::string &name)
    {
        const SymbolInfo *s = image->symbol(name);
        EXPECT_NE(s, nullptr) << name << " missing from the image";
        return s ? s->value : 0xDEADBEEF;
    }

    static Image *image;
};
Image *ImageLayout::image = nullptr;

TEST_F(ImageLayout, VectorTableOpensTheFlashWithStackTopAndResetEntry)
{
    const SymbolInfo *table = image->symbol("interruptVectors");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, kFlashBase);
    EXPECT_EQ(table->size, 4u * kVectorWords);

    // The core loads its stack pointer from word 0 at reset and jumps to the address in word 1.
    EXPECT_EQ(vectorWord(0), kStackTop);
    EXPECT_EQ(vectorWord(0), symbolValue("__stack_top"));
    uint32_t reset = symbolValue("Reset_Handler");
    // Bit 0 of a code address selects Thumb state, the only state this core runs; a vector with it
    // clear would fault.
    EXPECT_EQ(reset & 1u, 1u) << "Reset_Handler must be a Thumb address";
    EXPECT_EQ(vectorWord(1), reset);
    EXPECT_EQ(image->entry, reset) << "the ELF entry point is Reset_Handler";
}

TEST_F(ImageLayout, NamedSlotsResolveToTheirHandlersAndEveryOtherWordIsZero)
{
    // Keys are word indexes from the start of the table. Interrupt n sits at 16 + n, so
    // SPI0_IRQHandler at 25 is interrupt 9, 100 bytes into the table.
    const std::map<int, std::string> slots = {
        {2, "NMI_Handler"},       {3, "HardFault_Handler"},  {11, "SVC_Handler"},      {14, "PendSV_Handler"},
        {15, "SysTick_Handler"},  {16, "GROUP0_IRQHandler"}, {17, "GPIOA_IRQHandler"}, {18, "TIMG8_IRQHandler"},
        {20, "ADC0_IRQHandler"},  {25, "SPI0_IRQHandler"},   {31, "UART0_IRQHandler"}, {32, "TIMG14_IRQHandler"},
        {34, "TIMA0_IRQHandler"}, {40, "I2C0_IRQHandler"},   {47, "DMA_IRQHandler"}};
    const uint32_t fallback = symbolValue("Default_Handler");
    ASSERT_EQ(fallback & 1u, 1u);

    for (int n = 2; n < kVectorWords; ++n) {
        auto slot = slots.find(n);
        if (slot == slots.end()) {
            EXPECT_EQ(vectorWord(n), 0u) << "vector word " << n;
            continue;
        }
        const SymbolInfo *handler = image->symbol(slot->second);
        ASSERT_NE(handler, nullptr) << slot->second;
        EXPECT_EQ(vectorWord(n), handler->value) << "vector word " << n << " is not " << slot->second;
        // Anything but the trap must be a strong handler of that name (the weak alias never moves;
        // whole-image optimisation may leave the alias as a local symbol at the trap's address).
        if (handler->value != fallback) {
            EXPECT_EQ(handler->bind, STB_GLOBAL) << slot->second << " is neither the trap nor a strong handler";
        }
    }
}

TEST_F(ImageLayout, DefaultHandlerBranchesToItself)
{
    uint32_t at = symbolValue("Default_Handler") & ~1u;
    uint32_t w = 0;
    // Instructions are halfwords, but an aligned word is read. For an address ending in 6, the
    // word at 4 is read and its upper half taken; one ending in 4 takes the lower half.
    ASSERT_TRUE(image->word(at & ~3u, w));
    uint16_t insn = static_cast<uint16_t>((at & 2) ? w >> 16 : w);
    // 0xE7FE is a branch by -4 bytes, and the PC reads as the instruction's address + 4, so it
    // lands on itself.
    EXPECT_EQ(insn, 0xE7FE) << "expected `b .` at Default_Handler";
}

TEST_F(ImageLayout, EverythingLoadedLiesInFlashAndFitsIt)
{
    uint32_t flashBytes = 0;
    ASSERT_FALSE(image->segments.empty());
    for (const GElf_Phdr &ph : image->segments) {
        if (ph.p_type != PT_LOAD) continue;
        // A segment of zero-filled data has no bytes in the file and so takes no flash.
        if (ph.p_filesz) {
            // Stored bytes, code or the initial values of statics, come from flash.
            EXPECT_GE(ph.p_paddr, kFlashBase);
            EXPECT_LE(ph.p_paddr + ph.p_filesz, kFlashBase + kFlashSize) << "segment at 0x" << std::hex << ph.p_paddr;
            flashBytes += static_cast<uint32_t>(ph.p_filesz);
        }
        // The run address is checked with p_memsz, which includes zero-filled memory that the file
        // does not store. For .data it lies in SRAM while p_paddr lies in flash.
        const bool inFlash = ph.p_vaddr >= kFlashBase && ph.p_vaddr + ph.p_memsz <= kFlashBase + kFlashSize;
        const bool inSram = ph.p_vaddr >= kSramBase && ph.p_vaddr + ph.p_memsz <= kSramBase + kSramSize;
        EXPECT_TRUE(inFlash || inSram) << "segment at 0x" << std::hex << ph.p_vaddr << " is outside flash and SRAM";
    }
    EXPECT_GT(flashBytes, 4u * kVectorWords);
    EXPECT_LE(flashBytes, kFlashSize);
}

// Half-open ranges [begin, end) in 64 bits, so a window at the top of the map cannot wrap.
bool overlap(uint64_t aBegin, uint64_t aEnd, uint64_t bBegin, uint64_t bEnd) { return aBegin < bEnd && bBegin < aEnd; }

TEST_F(ImageLayout, PeripheralWindowsLieApartAndOutsideTheMemoriesAndTheImage)
{
    const auto &map = simboard::kPeripheralMap;
    for (size_t i = 0; i < std::size(map); ++i) {
        const uint64_t begin = map[i].base, end = begin + map[i].span;
        SCOPED_TRACE(map[i].name);
        EXPECT_GT(map[i].span, 0u);
        EXPECT_FALSE(overlap(begin, end, kFlashBase, uint64_t{kFlashBase} + kFlashSize)) << "overlaps the flash";
        EXPECT_FALSE(overlap(begin, end, kSramBase, uint64_t{kSramBase} + kSramSize)) << "overlaps the SRAM";
        for (size_t k = i + 1; k < std::size(map); ++k)
            EXPECT_FALSE(overlap(begin, end, map[k].base, uint64_t{map[k].base} + map[k].span))
                << "overlaps " << map[k].name;
        // Both places of a segment are checked: where it runs, by p_memsz, and where its stored
        // bytes lie, by p_filesz.
        for (const GElf_Phdr &ph : image->segments) {
            if (ph.p_type != PT_LOAD) continue;
            EXPECT_FALSE(overlap(begin, end, ph.p_vaddr, ph.p_vaddr + ph.p_memsz))
                << "holds the segment at 0x" << std::hex << ph.p_vaddr;
            EXPECT_FALSE(overlap(begin, end, ph.p_paddr, ph.p_paddr + ph.p_filesz))
                << "holds the load of 0x" << std::hex << ph.p_paddr;
        }
    }
}

TEST_F(ImageLayout, StaticsAndStackReserveFitTheSram)
{
    const uint32_t staticsStart = symbolValue("__statics_start");
    const uint32_t staticsEnd = symbolValue("__statics_end");
    EXPECT_EQ(staticsStart, kSramBase) << "statics start at the bottom of SRAM";
    for (const auto &s : image->sections) {
        if (!(s.flags & SHF_ALLOC) || s.size == 0 || s.addr < kSramBase) continue;
        EXPECT_GE(s.addr, staticsStart) << s.name;
        EXPECT_LE(s.addr + s.size, staticsEnd) << s.name << " lies outside the statics' bounds";
    }
    const uint32_t reserve = symbolValue("__stack_reserve");
    EXPECT_GE(reserve, 64u) << "no room left for a stack";
    // Statics fill SRAM from the bottom and the stack comes down from the top, so the reserve must
    // still fit between them. With a reserve of 256, __stack_limit is 256 bytes below kStackTop.
    EXPECT_LE(staticsEnd + reserve, kStackTop) << "statics end at 0x" << std::hex << staticsEnd;
    EXPECT_EQ(symbolValue("__stack_limit"), kStackTop - reserve);
}

TEST_F(ImageLayout, BootRoutineBoundsCoverTheStaticsAndTheirInitialValues)
{
    const SectionInfo *bss = nullptr, *data = nullptr;
    for (const auto &s : image->sections) {
        if (s.name == ".bss") bss = &s;
        if (s.name == ".data") data = &s;
    }
    ASSERT_NE(bss, nullptr);
    ASSERT_NE(data, nullptr);
    // These symbols must match the sections exactly: code that clears or copies by them would
    // otherwise leave bytes unset or overwrite neighbours.
    EXPECT_EQ(symbolValue("__bss_start"), bss->addr);
    EXPECT_EQ(symbolValue("__bss_end"), bss->addr + bss->size);
    EXPECT_EQ(symbolValue("__data_start"), data->addr);
    EXPECT_EQ(symbolValue("__data_end"), data->addr + data->size);

    // __data_load is where the loader puts the initial values: the flash address of .data's bytes.
    const uint32_t load = symbolValue("__data_load");
    bool found = false;
    for (const GElf_Phdr &ph : image->segments) {
        // Picks the segment whose stored part holds the start of .data; p_filesz is used because
        // bytes beyond it have no initial value in flash.
        if (ph.p_type != PT_LOAD || ph.p_vaddr > data->addr || data->addr >= ph.p_vaddr + ph.p_filesz) continue;
        // The offset in the segment is the same at both addresses: .data 8 bytes after p_vaddr is
        // loaded 8 bytes after p_paddr.
        EXPECT_EQ(load, ph.p_paddr + (data->addr - ph.p_vaddr));
        found = true;
    }
    EXPECT_TRUE(found || data->size == 0) << "no loaded segment holds the initial values";
    EXPECT_LT(load, kFlashBase + kFlashSize);
}

TEST_F(ImageLayout, NothingFromTheCLibraryOrTheCxxRuntime)
{
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(image->undefined.empty()) << "undefined: " << image->undefined.front();
    // A library routine that was linked in is defined, so the check above would miss it; it has to
    // be looked for by name.
    for (const char *name : {"memcpy",
                             "memset",
                             "memmove",
                             "memcmp",
                             "strlen",
                             "strcpy",
                             "__aeabi_memcpy",
                             "__aeabi_memcpy4",
                             "__aeabi_memset",
                             "__aeabi_memclr",
                             "__aeabi_memclr4",
                             "__aeabi_memmove",
                             "malloc",
                             "free",
                             "calloc",
                             "realloc",
                             "_sbrk",
                             "_malloc_r",
                             "printf",
                             "sprintf",
                             "snprintf",
                             "vsnprintf",
                             "_vfprintf_r",
                             "puts",
                             "putchar",
                             "_write",
                             "abort",
                             "exit",
                             "_exit",
                             "atexit",
                             "__cxa_atexit",
                             "__libc_init_array",
                             "_init",
                             "_fini",
                             "__errno",
                             "_impure_ptr",
                             "__cxa_pure_virtual",
                             "__gxx_personality_v0",
                             "__aeabi_unwind_cpp_pr0",
                             "_start",
                             "_mainCRTStartup"})
        EXPECT_EQ(image->symbol(name), nullptr) << name << " is linked into the image";
    // Such a table lists constructors to run before main and is normally walked by
    // __libc_init_array, which the list above forbids. The prefix also matches numbered names such
    // as .init_array.00100.
    for (const auto &s : image->sections)
        EXPECT_TRUE(s.size == 0 || s.name.rfind(".init_array", 0) != 0) << "a constructor table: " << s.name;
}

// The distance and its text are done by the driver's exact routines on the bits: no soft-float
// routine of the toolchain (arithmetic, comparison or conversion, double or float) is linked.
TEST_F(ImageLayout, NoSoftFloatRoutine)
{
    auto endsWith = [](const std::string &name, const char *tail) {
        const size_t n = std::strlen(tail);
        // The length test comes first, since size() - n would wrap for a shorter name.
        return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
    };
    // A stripped image has no symbols, and the loop below would pass without testing anything.
    ASSERT_FALSE(image->symbols.empty());
    for (const auto &[name, info] : image->symbols) {
        const bool aeabi = name.rfind("__aeabi_", 0) == 0;
        // Two naming schemes are covered. The Arm one is matched by prefix for __aeabi_dadd and
        // __aeabi_fmul and by ending for conversions such as __aeabi_i2d; the GCC one by df or sf,
        // as in __adddf3 and __mulsf3. Integer helpers such as __aeabi_uidiv match neither and are
        // allowed.
        const bool floating = (aeabi && (name.rfind("__aeabi_d", 0) == 0 || name.rfind("__aeabi_f", 0) == 0 ||
                                         endsWith(name, "2d") || endsWith(name, "2f"))) ||
                              (name.rfind("__", 0) == 0 && !aeabi &&
                               (name.find("df") != std::string::npos || name.find("sf") != std::string::npos));
        EXPECT_FALSE(floating) << name << " is linked into the image";
    }
}

}  // namespace
