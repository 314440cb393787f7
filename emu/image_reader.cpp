/*
 * Turns the bytes of a firmware file into an Image of load segments and symbols, and throws an
 * ImageError for one that could not start on the part. Image::fromFile reads the file whole,
 * settles its format and hands over to Image::fromBytes, which runs the parser for that format and
 * then a check common to all three. The parsers fill the Image through addSegment and addSymbol,
 * and the lookups by name and address work on what these stored. Only the ELF parser adds symbols,
 * so after the others describe has just "?" to answer.
 */
#include "emu/image_reader.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "emu/memory_map.h"
#include "protocol/hex.h"

namespace emu {

namespace {

// Being [[noreturn]], it lets callers use what they tested right after the call, and lets fromFile
// end in it without returning an Image.
[[noreturn]] void fail(const std::string &name, const std::string &what) { throw ImageError(name + ": " + what); }

// The argument -1 asks libelf for the text of its last error and leaves that error in place, so
// the second call finds the same one.
std::string elfError() { return elf_errmsg(-1) ? elf_errmsg(-1) : "unknown libelf error"; }

// Ends the libelf descriptor on every way out of readElf, the exceptions thrown by fail included.
struct ElfHandle {
    Elf *elf = nullptr;
    ~ElfHandle()
    {
        if (elf) elf_end(elf);
    }
};

// The sizes are compared first because the start position would wrap for a text shorter than the
// suffix. Case counts: "A.HEX" does not end with ".hex".
bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A stretch [offset, offset + size) of a file of `fileSize` bytes, without overflow.
bool insideFile(uint64_t offset, uint64_t size, size_t fileSize)
{
    // A plain sum could wrap: 0xFFFFFFFFFFFFFFF0 + 0x20 is 0x10, which would look inside. After
    // the first test the subtraction cannot go below zero.
    return offset <= fileSize && size <= fileSize - offset;
}

// Checks the header and both tables against the file's size before it copies any bytes, then
// collects the load segments and last the symbols. `bytes` is taken by value because elf_memory
// wants a writable buffer; as a parameter it also outlives the handle that works on it.
void readElf(Image &image, std::vector<uint8_t> bytes, const std::string &name)
{
    // libelf demands this call before any other of its functions.
    if (elf_version(EV_CURRENT) == EV_NONE) fail(name, "libelf is unusable: " + elfError());
    if (bytes.size() < sizeof(Elf32_Ehdr)) fail(name, "cut short: no room for an ELF header");
    ElfHandle file;
    file.elf = elf_memory(reinterpret_cast<char *>(bytes.data()), bytes.size());
    // elf_memory can also return a descriptor for an archive or for plain data, so the kind is
    // asked separately.
    if (!file.elf || elf_kind(file.elf) != ELF_K_ELF) fail(name, "not an ELF file");

    GElf_Ehdr header;
    if (!gelf_getehdr(file.elf, &header)) fail(name, "unreadable ELF header: " + elfError());
    if (header.e_machine != EM_ARM)
        fail(name, "not ARM: the ELF header names machine " + std::to_string(header.e_machine));
    // The gelf calls read both classes alike, so a 64-bit file gets this far and has to be turned
    // away here; the entry size below is that of the 32-bit class.
    if (header.e_ident[EI_CLASS] != ELFCLASS32) fail(name, "not a 32-bit ELF file");
    if (header.e_ident[EI_DATA] != ELFDATA2LSB) fail(name, "not little-endian, as the part is");

    // Section headers are where the file says what it holds; a cut or corrupt table is refused.
    if (header.e_shoff == 0) fail(name, "no section headers");
    if (header.e_shentsize != sizeof(Elf32_Shdr)) fail(name, "section headers of a foreign size");
    const auto pastTheEnd = [&] { fail(name, "the section headers run past the end of the file (cut short?)"); };
    // With more than 0xff00 sections the count sits in section 0, which must be there to read.
    if (!insideFile(header.e_shoff, uint64_t(std::max<unsigned>(header.e_shnum, 1)) * header.e_shentsize, bytes.size()))
        pastTheEnd();
    // The count is asked of libelf because e_shnum is 0 when the real number sits in section 0.
    // The table is then measured again with that number, as the test above covered only one header
    // in such a file.
    size_t sections = 0;
    if (elf_getshdrnum(file.elf, &sections) != 0 || sections == 0) fail(name, "no section headers");
    if (!insideFile(header.e_shoff, uint64_t(sections) * header.e_shentsize, bytes.size())) pastTheEnd();
    // Section 0 is the reserved null entry and describes no contents, so the loop starts at 1.
    for (size_t i = 1; i < sections; ++i) {
        GElf_Shdr sh;
        Elf_Scn *scn = elf_getscn(file.elf, i);
        if (!scn || !gelf_getshdr(scn, &sh)) fail(name, "section " + std::to_string(i) + " is unreadable");
        // A SHT_NOBITS section such as .bss takes no room in the file, so its offset and size may
        // reach past the end without anything being cut.
        if (sh.sh_type != SHT_NOBITS && !insideFile(sh.sh_offset, sh.sh_size, bytes.size()))
            fail(name, "section " + std::to_string(i) + " runs past the end of the file (cut short?)");
    }

    size_t count = 0;
    if (elf_getphdrnum(file.elf, &count) != 0 || count == 0) fail(name, "no program headers");
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(file.elf, static_cast<int>(i), &ph))
            fail(name, "program header " + std::to_string(i) + " is unreadable");
        // Only bytes present in the file are loaded. A segment of zeroed memory alone has p_filesz
        // 0 and adds nothing.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (!insideFile(ph.p_offset, ph.p_filesz, bytes.size()))
            fail(name, "a load segment runs past the end of the file (cut short?)");
        // The end address must fit in 32 bits as well: a segment at 0xFFFFFFF0 may hold up to 15
        // bytes. This makes the narrowing of p_paddr below lossless.
        if (ph.p_paddr > UINT32_MAX || ph.p_filesz > UINT32_MAX - ph.p_paddr)
            fail(name,
                 "a load segment at " + protocol::hexAddress(ph.p_paddr) + " lies outside the 32-bit address space");
        // The load address (p_paddr): initialised data sits in flash until the boot routine copies it.
        const uint8_t *from = bytes.data() + ph.p_offset;
        image.addSegment(static_cast<uint32_t>(ph.p_paddr), std::vector<uint8_t>(from, from + ph.p_filesz));
    }

    Elf_Scn *section = nullptr;
    // A stripped file has no SHT_SYMTAB section; that is no error, the image merely stays without
    // symbols.
    while ((section = elf_nextscn(file.elf, section)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(section, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data *data = elf_getdata(section, nullptr);
        // An entry size of 0 would divide by zero in the next step.
        if (!data || sh.sh_entsize == 0) fail(name, "the symbol table is unreadable");
        const size_t symbols = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < symbols; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            // Section and file name entries are dropped. STT_NOTYPE stays because labels from
            // assembly and from linker scripts commonly carry it.
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            if (sym.st_shndx == SHN_UNDEF) continue;
            // Indexes from SHN_LORESERVE up stand for no real section; absolute symbols have one
            // of these and are kept without looking for an owner.
            if (sym.st_shndx < SHN_LORESERVE) {
                // Labels of debug sections say nothing about the running image.
                GElf_Shdr owner;
                Elf_Scn *scn = elf_getscn(file.elf, sym.st_shndx);
                if (!scn || !gelf_getshdr(scn, &owner) || !(owner.sh_flags & SHF_ALLOC)) continue;
            }
            const char *label = elf_strptr(file.elf, sh.sh_link, sym.st_name);
            // Skip unnamed entries and the ARM mapping symbols ($t, $d).
            if (!label || !*label || label[0] == '$') continue;
            Symbol s;
            s.name = label;
            s.function = type == STT_FUNC;
            // Bit 0 of a function's value marks Thumb code and is no part of the address: 0x101
            // becomes 0x100. Other symbols keep the bit, since an object may lie at an odd
            // address.
            s.address = static_cast<uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<uint32_t>(sym.st_size);
            image.addSymbol(std::move(s));
        }
    }
}

// Intel HEX records: data (00), end of file (01), extended segment (02) and linear (04) address;
// the start addresses (03, 05) say nothing the vector table does not.
void readIntelHex(Image &image, const std::vector<uint8_t> &bytes, const std::string &name)
{
    constexpr uint8_t kData = 0x00, kEnd = 0x01, kSegment = 0x02, kStartSegment = 0x03, kLinear = 0x04,
                      kStartLinear = 0x05;
    // The upper part of the address, in force from one address record to the next; it stays 0 if
    // the file has none.
    uint32_t base = 0;
    bool ended = false;
    size_t lineNumber = 0;
    std::vector<uint8_t> run;  // consecutive data records merge into one segment
    uint32_t runAddress = 0;
    // Hands the collected run over as one segment. The clear afterwards is needed because a
    // moved-from vector has no promised contents, and the next run must start empty.
    auto flush = [&] {
        if (!run.empty()) image.addSegment(runAddress, std::move(run));
        run.clear();
    };
    size_t pos = 0;
    while (pos < bytes.size()) {
        // A last line without a newline ends at the end of the bytes; `pos` then goes one past
        // them and the loop stops.
        size_t eol = pos;
        while (eol < bytes.size() && bytes[eol] != '\n') ++eol;
        std::string line(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(eol));
        pos = eol + 1;
        ++lineNumber;
        // Drops the carriage return of CR LF line ends. Blank lines are skipped ahead of the test
        // for `ended`, so they may follow the end-of-file record.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::string at = "line " + std::to_string(lineNumber) + ": ";
        if (ended) fail(name, at + "text after the end-of-file record");
        // The shortest record is the colon and five bytes (count, two of address, type, checksum),
        // which makes 11 characters. Whole pairs of digits after the colon give an odd length.
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0)
            fail(name, at + "not an Intel HEX record (':' and an even count of hex digits)");
        std::vector<uint8_t> record;
        for (size_t i = 1; i < line.size(); i += 2) {
            const int hi = protocol::hexDigit(line[i]), lo = protocol::hexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) fail(name, at + "not a hex digit");
            record.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        const size_t length = record[0];
        if (record.size() != length + 5) fail(name, at + "the byte count does not match the record's length");
        // All bytes, the checksum included, must add up to 0 modulo 256. For ":00000001FF" that is
        // 0x01 + 0xFF = 0x100, which leaves 0 in eight bits.
        uint8_t sum = 0;
        for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) fail(name, at + "bad checksum");
        const uint32_t offset = uint32_t(record[1]) << 8 | record[2];
        const uint8_t type = record[3];
        const uint8_t *data = record.data() + 4;
        switch (type) {
        case kData: {
            // Added in 64 bits, so that data running past the top shows as too large instead of
            // wrapping to a low address. Data that ends exactly at the top passes.
            const uint64_t address = uint64_t(base) + offset;
            if (address + length > (uint64_t(1) << 32)) fail(name, at + "data past the 32-bit address space");
            // With 16 bytes collected from 0x100, a record for 0x110 joins the run, while one for
            // 0x120 closes it and starts another. The flush must come before runAddress changes,
            // as it stores the old run under that address.
            if (run.empty() || runAddress + run.size() != address) {
                flush();
                runAddress = static_cast<uint32_t>(address);
            }
            run.insert(run.end(), data, data + length);
            break;
        }
        case kEnd: ended = true; break;
        case kSegment:
        case kLinear:
            if (length != 2) fail(name, at + "an address record holds two bytes");
            // A linear record gives bits 16 to 31 of the address, so 0x0001 means 0x10000. A
            // segment record counts in units of 16 bytes, so 0x1000 means 0x10000 too.
            base = (uint32_t(data[0]) << 8 | data[1]) << (type == kLinear ? 16 : 4);
            break;
        case kStartSegment:
        case kStartLinear:
            if (length != 4) fail(name, at + "a start address record holds four bytes");
            break;
        default: fail(name, at + "unknown record type " + std::to_string(type));
        }
    }
    // No later record closes the last run, so it is stored here.
    flush();
    if (!ended) fail(name, "no end-of-file record (cut short?)");
}

// What every image must be to run on the part, whatever file it came from.
void checkForThePart(const Image &image, const std::string &name)
{
    // An Intel HEX file with only an end-of-file record, or an ELF file whose load segments hold
    // no bytes, ends up here.
    if (image.segments().empty()) fail(name, "empty: no bytes to load");
    for (const LoadSegment &seg : image.segments()) {
        if (!kFlash.contains(seg.address, seg.bytes.size()))
            fail(name, "outside flash: " + std::to_string(seg.bytes.size()) + " bytes at " +
                           protocol::hexAddress(seg.address) + " do not fit the " + std::to_string(kFlash.size / 1024) +
                           " KB flash at " + protocol::hexAddress(kFlash.base));
    }
    // The first two words of the vector table are the initial stack pointer and the reset vector.
    // Each has to lie whole within one segment to be found.
    const auto sp = image.word(kFlash.base), entry = image.word(kFlash.base + 4);
    if (!sp || !entry) fail(name, "no vector table at the start of flash");
    if (!(*entry & 1))
        fail(name, "not Thumb: the reset vector " + protocol::hexAddress(*entry) + " lacks the Thumb bit");
    // The core takes its stack pointer from the first word; outside SRAM the first push faults.
    const uint32_t stackTop = *sp & ~3u;
    // A push lowers the pointer before it stores, so a top equal to the end of SRAM is fine, while
    // one equal to its base leaves no room at all.
    if (stackTop <= kSram.base || stackTop > kSram.end())
        fail(name, "the initial stack pointer " + protocol::hexAddress(*sp) + " is not in SRAM (above " +
                       protocol::hexAddress(kSram.base) + ", at most " + protocol::hexAddress(uint32_t(kSram.end())) +
                       ")");
}

}  // namespace

const char *imageFormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::elf: return "ELF";
    case ImageFormat::intelHex: return "Intel HEX";
    case ImageFormat::binary: return "raw flash bytes";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

Image Image::fromBytes(const std::vector<uint8_t> &bytes, ImageFormat format, const std::string &name)
{
    Image image;
    image.path_ = name;
    image.format_ = format;
    if (bytes.empty()) fail(name, "empty: the file holds no bytes");
    switch (format) {
    case ImageFormat::elf: readElf(image, bytes, name); break;
    case ImageFormat::intelHex: readIntelHex(image, bytes, name); break;
    // Raw bytes carry no address, so the first is placed at the start of flash. A file too long
    // for it is refused by the check below.
    case ImageFormat::binary: image.addSegment(kFlash.base, bytes); break;
    }
    checkForThePart(image, name);
    return image;
}

namespace {

std::vector<uint8_t> readFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, std::string("cannot open the image: ") + std::strerror(errno));
    // Closes the descriptor on every way out, also when fail throws or the vector cannot grow.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info;
    // A directory can be opened for reading and would fail only at the read, with a less telling
    // message. If fstat itself fails, the read is left to report what is wrong.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) fail(path, "a directory, not an image");
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any byte was read; the read is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, std::string("cannot read the image: ") + std::strerror(errno));
        if (n == 0) break;
        // Tested before the append, so the vector does not grow past the limit, even for a pipe,
        // whose size is not known beforehand.
        if (bytes.size() + static_cast<size_t>(n) > kMaxImageFileBytes)
            fail(path, "more than " + std::to_string(kMaxImageFileBytes >> 20) +
                           " MB: no image of a 16 KB part is that large");
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace

Image Image::fromFile(const std::string &path)
{
    const std::vector<uint8_t> bytes = readFile(path);
    static const uint8_t kElfMagic[] = {0x7F, 'E', 'L', 'F'};
    // The contents are asked before the name, so an ELF file named .bin is still read as ELF.
    if (bytes.size() >= 4 && std::equal(kElfMagic, kElfMagic + 4, bytes.begin()))
        return fromBytes(bytes, ImageFormat::elf, path);
    if (endsWith(path, ".hex") || (!bytes.empty() && bytes[0] == ':'))
        return fromBytes(bytes, ImageFormat::intelHex, path);
    if (endsWith(path, ".bin")) return fromBytes(bytes, ImageFormat::binary, path);
    // An empty file named .hex or .bin gets the same words from fromBytes; under another name it
    // would otherwise be reported as no image.
    if (bytes.empty()) fail(path, "empty: the file holds no bytes");
    fail(path, "not an image: neither ELF nor Intel HEX, and not named .bin (raw flash bytes)");
}

Image Image::fromElf(const std::string &path) { return fromBytes(readFile(path), ImageFormat::elf, path); }

void Image::addSegment(uint32_t address, std::vector<uint8_t> bytes)
{
    // Segments stay in the order they arrive, neither sorted nor merged, and `word` answers from
    // the first that holds the address.
    segments_.push_back({address, std::move(bytes)});
}

void Image::addSymbol(Symbol symbol)
{
    // A global name wins over a local one of the same spelling; the first of equals stays.
    auto it = byName_.find(symbol.name);
    // Size decides here: a symbol with a size replaces one of size 0, otherwise the earlier stays.
    // If a name comes with sizes 0, 8 and 12, the one of 8 is kept.
    if (it == byName_.end() || (it->second.size == 0 && symbol.size != 0)) byName_[symbol.name] = symbol;
    // Every symbol is kept by address, also those that lost their name above, since `describe`
    // needs all that share or surround an address.
    byAddress_.emplace(symbol.address, std::move(symbol));
}

std::optional<uint32_t> Image::address(const std::string &name) const
{
    const Symbol *s = symbol(name);
    if (!s) return std::nullopt;
    return s->address;
}

const Symbol *Image::symbol(const std::string &name) const
{
    auto it = byName_.find(name);
    // The pointer goes into the map and stays good when other names are added, but a later
    // addSymbol of the same name may change what it points to.
    return it == byName_.end() ? nullptr : &it->second;
}

std::string demangled(const std::string &name)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence the deleter. When it reports failure,
    // the name goes back unchanged.
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

// Walks down from the last symbol at or below the address. One whose extent holds the address wins
// over a nearer label: with a function of 0x40 bytes at 0x100 and a label of size 0 at 0x110,
// address 0x118 is the function's name with +0x18.
std::string Image::describe(uint32_t address) const
{
    auto named = [address](const Symbol &s) {
        char offset[24] = "";
        if (address != s.address) std::snprintf(offset, sizeof offset, "+0x%x", address - s.address);
        return demangled(s.name) + offset;
    };
    const Symbol *nearest = nullptr;
    for (auto it = byAddress_.upper_bound(address); it != byAddress_.begin();) {
        --it;
        const Symbol &s = it->second;
        if (s.size != 0 && address < s.address + s.size) return named(s);
        if (!nearest) nearest = &s;
        // Bounds the walk: once a symbol lies more than 0x4000 below, no lower one is tried. The
        // fallback after the loop keeps to the same distance.
        if (address - s.address > 0x4000) break;
    }
    return nearest && address - nearest->address <= 0x4000 ? named(*nearest) : "?";
}

std::optional<uint32_t> Image::word(uint32_t address) const
{
    for (const auto &seg : segments_) {
        // The sum is made in 64 bits so that an address such as 0xFFFFFFFE does not wrap and seem
        // to fit. A word split across two segments is not put together.
        if (address >= seg.address && uint64_t(address) + 4 <= seg.address + seg.bytes.size()) {
            const uint8_t *p = seg.bytes.data() + (address - seg.address);
            // Put together byte by byte, so neither the alignment of the address nor the byte
            // order of the host matters.
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
    }
    return std::nullopt;
}

}  // namespace emu
