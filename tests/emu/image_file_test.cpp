// The image files the build makes (ELF, Intel HEX, raw flash bytes), read alike, and malformed or
// foreign files refused with one line that says what is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "emu/emulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string imagePath(const std::string &extension)
{
    // The last four characters are taken to be the ".elf" suffix, so the other formats are looked
    // for beside the ELF under the same stem.
    std::string elf = emu::defaultElfPath();
    return elf.substr(0, elf.size() - 4) + extension;
}

Bytes readBytes(const std::string &path)
{
    // Binary mode keeps each byte as stored. A file that cannot be opened gives an empty vector,
    // so callers check the size before they rely on the contents.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The flash contents an image puts at [0, size).
Bytes flashOf(const emu::Image &image, size_t size)
{
    // Gaps between segments read as zero, and bytes at or past size are left out, so images with
    // different segment splits compare equal when their contents agree.
    Bytes flash(size, 0);
    for (const emu::LoadSegment &s : image.segments())
        for (size_t i = 0; i < s.bytes.size() && s.address + i < size; ++i) flash[s.address + i] = s.bytes[i];
    return flash;
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    // Least significant byte first, as the image files store their words; the four bytes from the
    // offset must already exist.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const Bytes &b, size_t at)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// File offset of the ELF's first load segment's p_paddr field.
size_t firstLoadAddressField(const Bytes &elf)
{
    // These are the 32-bit ELF header's fields: e_phoff at 28, e_phentsize at 42 and e_phnum at
    // 44. In each program header p_type comes first and p_paddr lies 12 bytes in, the address
    // where the segment is loaded rather than where it runs.
    const uint32_t phoff = get32(elf, 28);
    const unsigned entsize = elf[42] | elf[43] << 8, count = elf[44] | elf[45] << 8;
    for (unsigned i = 0; i < count; ++i)
        if (get32(elf, phoff + i * entsize) == 1 /* PT_LOAD */) return phoff + i * entsize + 12;
    return 0;
}

TEST(ImageFiles, TheBuildsThreeFilesHoldTheSameFlash)
{
    const emu::Image elf = emu::Image::fromFile(emu::defaultElfPath());
    const emu::Image hex = emu::Image::fromFile(imagePath(".hex"));
    const emu::Image bin = emu::Image::fromFile(imagePath(".bin"));
    EXPECT_EQ(elf.format(), emu::ImageFormat::elf);
    EXPECT_EQ(hex.format(), emu::ImageFormat::intelHex);
    EXPECT_EQ(bin.format(), emu::ImageFormat::binary);
    EXPECT_TRUE(elf.hasSymbols());
    EXPECT_FALSE(hex.hasSymbols());
    // The raw file has no addresses of its own, so its length sets the range compared; the lower
    // bound on it keeps the comparison from passing on next to nothing.
    const size_t size = readBytes(imagePath(".bin")).size();
    ASSERT_GT(size, 0x100u);
    EXPECT_EQ(flashOf(hex, size), flashOf(elf, size));
    EXPECT_EQ(flashOf(bin, size), flashOf(elf, size));
}

// Without symbols the machine finds the routine the image was linked with, and nothing before it.
TEST(ImageFiles, TheDelayLoopIsFoundByItsCodeWhereItsSymbolSays)
{
    const emu::Image elf = emu::Image::fromFile(emu::defaultElfPath());
    const emu::Symbol *delay = elf.symbol("DL_Common_delayCycles");
    ASSERT_NE(delay, nullptr);
    EXPECT_EQ(emu::findDelayLoop(elf), delay->address);
    // Neither the raw file nor the HEX file brings symbols, so here the address can come from the
    // code bytes alone.
    EXPECT_EQ(emu::findDelayLoop(emu::Image::fromFile(imagePath(".bin"))), delay->address);
    EXPECT_EQ(emu::findDelayLoop(emu::Image::fromFile(imagePath(".hex"))), delay->address);
}

TEST(ImageFiles, AnAddressIsNamedByItsFunctionAsTheSourceSpellsIt)
{
    emu::Image image;
    image.addSymbol({"Reset_Handler", 0x100, 0x20, true});
    image.addSymbol({"_ZN5mspm011updateFieldEmmm", 0x200, 0x10, true});
    image.addSymbol({"_Z8uartSendd", 0x300, 0x40, true});
    // The exact start of a function gets no offset, while 0x108 lies 8 bytes into the symbol at
    // 0x100. In the mangled names each m is an unsigned long and d is a double.
    const std::pair<uint32_t, const char *> cases[] = {
        {0x100, "Reset_Handler"},
        {0x108, "Reset_Handler+0x8"},
        {0x208, "mspm0::updateField(unsigned long, unsigned long, unsigned long)+0x8"},
        {0x300, "uartSend(double)"},
    };
    for (const auto &[address, name] : cases) EXPECT_EQ(image.describe(address), name) << std::hex << address;
}

TEST(ImageFiles, MalformedOrForeignImagesAreRefusedSayingWhy)
{
    const Bytes elf = readBytes(emu::defaultElfPath());
    const Bytes bin = readBytes(imagePath(".bin"));
    const Bytes hexBytes = readBytes(imagePath(".hex"));
    const std::string hex(hexBytes.begin(), hexBytes.end());
    ASSERT_FALSE(elf.empty());
    ASSERT_FALSE(bin.empty());

    // The image is taken by value, so each case spoils its own copy and the good bytes stay good
    // for the next one.
    auto patched = [](Bytes b, size_t at, uint32_t v) {
        put32(b, at, v);
        return b;
    };
    auto cut = [](const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    auto text = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
    Bytes noSections = elf;
    // Both the table's offset and its count are cleared, so the header consistently says that
    // there are no sections.
    put32(noSections, 32, 0);             // e_shoff
    noSections[48] = noSections[49] = 0;  // e_shnum
    Bytes foreign = elf;
    foreign[18] = 62;  // e_machine: x86-64
    foreign[19] = 0;
    Bytes badChecksum = text(hex);
    // The character before the first line ending, CR or LF, is the checksum's last digit. Flipping
    // its low bit turns a decimal digit into its neighbour, 4 into 5, and leaves the record's
    // length alone.
    badChecksum[hex.find_first_of("\r\n") - 1] ^= 1;  // the first record's checksum
    // The last colon starts the end-of-file record, so cutting there leaves the data records
    // whole.
    const size_t lastLine = hex.rfind(':');

    struct Case {
        const char *name;
        Bytes bytes;
        emu::ImageFormat format;
        const char *says;
    };
    // Most cases spoil one thing, so that the intended check is the one to refuse. The magic word
    // 0x464c457e is stored as 7e 45 4c 46, wrong in its first byte only. A cut at 52 keeps exactly
    // the ELF header. The raw image of 0x4001 bytes is one too long for flash, and 6 bytes cannot
    // hold the stack pointer and reset vector, which take 8. The unknown HEX record has a good
    // checksum, 06+FA = 0x100, so only its type is at fault.
    const Case cases[] = {
        {"empty bin", {}, emu::ImageFormat::binary, "empty"},
        {"empty ELF", {}, emu::ImageFormat::elf, "empty"},
        {"text as ELF", text("hello, world\n"), emu::ImageFormat::elf, "cut short"},
        {"no ELF magic", patched(elf, 0, 0x464c457e), emu::ImageFormat::elf, "not an ELF file"},
        {"ELF header only", cut(elf, 52), emu::ImageFormat::elf, "past the end of the file"},
        {"ELF cut in half", cut(elf, elf.size() / 2), emu::ImageFormat::elf, "past the end of the file"},
        {"no section headers", noSections, emu::ImageFormat::elf, "no section headers"},
        {"foreign machine", foreign, emu::ImageFormat::elf, "not ARM"},
        {"segment in SRAM", patched(elf, firstLoadAddressField(elf), 0x20000000), emu::ImageFormat::elf,
         "outside flash"},
        {"segment across the flash end", patched(elf, firstLoadAddressField(elf), 0x3F00), emu::ImageFormat::elf,
         "outside flash"},
        {"reset vector without the Thumb bit", patched(bin, 4, get32(bin, 4) & ~1u), emu::ImageFormat::binary,
         "not Thumb"},
        {"stack pointer above SRAM", patched(bin, 0, 0xFFFFFFF0), emu::ImageFormat::binary,
         "the initial stack pointer 0xfffffff0 is not in SRAM"},
        {"stack pointer in flash", patched(bin, 0, 0x3000), emu::ImageFormat::binary, "not in SRAM"},
        {"stack pointer at the bottom of SRAM", patched(bin, 0, 0x20000003), emu::ImageFormat::binary, "not in SRAM"},
        {"bin larger than flash", Bytes(0x4001, 0x11), emu::ImageFormat::binary, "outside flash"},
        {"bin without a vector table", Bytes(6, 0x11), emu::ImageFormat::binary, "no vector table"},
        {"hex bad checksum", badChecksum, emu::ImageFormat::intelHex, "bad checksum"},
        {"hex without its end record", text(hex.substr(0, lastLine)), emu::ImageFormat::intelHex,
         "no end-of-file record"},
        {"hex garbage", text(":zz\n"), emu::ImageFormat::intelHex, "line 1"},
        {"hex short record", text(":0400000001\n:00000001FF\n"), emu::ImageFormat::intelHex, "byte count"},
        {"hex unknown record", text(":00000006FA\n:00000001FF\n"), emu::ImageFormat::intelHex, "record type"},
        {"hex with no data", text(":00000001FF\n"), emu::ImageFormat::intelHex, "empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            emu::Image::fromBytes(c.bytes, c.format, "img");
            ADD_FAILURE() << "accepted";
        } catch (const emu::ImageError &e) {
            const std::string what = e.what();
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message opens with the name given to fromBytes.
            EXPECT_EQ(what.rfind("img: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// Files that are no image at all: refused in one line, read no further than the bound.
TEST(ImageFiles, ADirectoryOrAnEndlessFileIsRefusedSayingWhy)
{
    // The zero device never ends, so only the size bound can stop that read; without it the test
    // would not come back.
    const std::pair<const char *, const char *> cases[] = {{"/tmp", "/tmp: a directory, not an image"},
                                                           {"/dev/zero", "/dev/zero: more than 32 MB"},
                                                           {"/nonexistent.elf", "cannot open the image"}};
    for (const auto &[path, says] : cases) {
        try {
            emu::Image::fromFile(path);
            ADD_FAILURE() << path << " accepted";
        } catch (const emu::ImageError &e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
    }
}

// A hand-made image the loader never saw: the machine refuses it before its engine exists, so
// nothing is left allocated (the sanitized suite's leak check holds this).
TEST(ImageFiles, TheMachineRefusesAnImageOutsideFlashWithoutALeak)
{
    // One segment starts in SRAM. One starts in flash and runs over its end, 0x3FF0 + 0x20 =
    // 0x4010. The last wraps in 32 bits, 0xFFFFFFF0 + 0x20 = 0x10, so a check of the end address
    // alone would take it for flash.
    for (uint32_t address : {0x20000000u, 0x3FF0u, 0xFFFFFFF0u}) {
        emu::Image image;
        image.addSegment(0, Bytes(8, 0x01));
        image.addSegment(address, Bytes(0x20, 0x00));
        sim::RunSetup setup;
        // When a constructor throws, the object's own destructor does not run; anything it had
        // allocated by hand before the check would stay behind.
        EXPECT_THROW(emu::Emulator(image, setup), emu::ImageError) << address;
    }
}

}  // namespace
