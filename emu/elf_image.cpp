/*
 * Reads a 32-bit ARM ELF file through libelf into an Image: the file bytes of its load segments,
 * and two indexes over its symbols, one by name and one by address. fromElf fills all three
 * through addSegment and addSymbol and throws when the file cannot serve; the lookups afterwards
 * only read them. address() goes through symbol(), while describe() walks the address index and
 * word() scans the segments.
 */
#include "emu/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace emu {

namespace {

[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw std::runtime_error(path + ": " + what);
}

std::string elfError() { return elf_errmsg(-1) ? elf_errmsg(-1) : "unknown libelf error"; }

// Owns the descriptor and the libelf handle, so that both are released when fail() throws halfway
// through fromElf. The handle ends first, since it was opened on the descriptor.
struct ElfFile {
    int fd = -1;
    Elf *elf = nullptr;
    ~ElfFile()
    {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

}  // namespace

Image Image::fromElf(const std::string &path)
{
    // libelf requires this version handshake before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf is unusable: " + elfError());
    ElfFile file;
    file.fd = open(path.c_str(), O_RDONLY);
    if (file.fd < 0) fail(path, "cannot open the image (build it first)");
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    if (!file.elf || elf_kind(file.elf) != ELF_K_ELF) fail(path, "not an ELF file");

    GElf_Ehdr header;
    if (!gelf_getehdr(file.elf, &header)) fail(path, "unreadable ELF header: " + elfError());
    // The gelf calls read 64-bit files as well; this check is what lets the casts to uint32_t
    // below keep whole addresses.
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_ARM) fail(path, "not a 32-bit ARM image");

    Image image;
    image.path_ = path;

    size_t rawSize = 0;
    // On failure libelf returns null and sets the size to 0, so the bounds check below refuses the
    // first segment that has bytes.
    const char *raw = elf_rawfile(file.elf, &rawSize);
    size_t count = 0;
    if (elf_getphdrnum(file.elf, &count) != 0) fail(path, "no program headers: " + elfError());
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(file.elf, static_cast<int>(i), &ph)) continue;
        // A segment without file bytes (zero-initialised data alone) gives the image nothing to
        // load; of a mixed one only the p_filesz part is taken.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_offset + ph.p_filesz > rawSize) fail(path, "a load segment runs past the end of the file");
        // The load address (p_paddr): initialised data sits in flash until the boot routine copies it.
        const auto *from = reinterpret_cast<const uint8_t *>(raw + ph.p_offset);
        image.addSegment(static_cast<uint32_t>(ph.p_paddr), std::vector<uint8_t>(from, from + ph.p_filesz));
    }
    if (image.segments_.empty()) fail(path, "no loadable bytes");

    Elf_Scn *section = nullptr;
    while ((section = elf_nextscn(file.elf, section)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(section, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data *data = elf_getdata(section, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        const size_t symbols = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < symbols; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            if (sym.st_shndx == SHN_UNDEF) continue;
            // Indexes from SHN_LORESERVE up, such as SHN_ABS, name no ordinary section, so those
            // symbols are kept without looking for an owner.
            if (sym.st_shndx < SHN_LORESERVE) {
                // Labels of debug sections say nothing about the running image.
                GElf_Shdr owner;
                Elf_Scn *scn = elf_getscn(file.elf, sym.st_shndx);
                if (!scn || !gelf_getshdr(scn, &owner) || !(owner.sh_flags & SHF_ALLOC)) continue;
            }
            const char *name = elf_strptr(file.elf, sh.sh_link, sym.st_name);
            // Skip unnamed entries and the ARM mapping symbols ($t, $d).
            if (!name || !*name || name[0] == '$') continue;
            Symbol s;
            s.name = name;
            s.function = type == STT_FUNC;
            // A function's value carries the Thumb bit: 0x141 becomes 0x140. Data and untyped
            // labels keep their value as it is.
            s.address = static_cast<uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<uint32_t>(sym.st_size);
            image.addSymbol(std::move(s));
        }
    }
    return image;
}

void Image::addSegment(uint32_t address, std::vector<uint8_t> bytes)
{
    segments_.push_back({address, std::move(bytes)});
}

void Image::addSymbol(Symbol symbol)
{
    // A global name wins over a local one of the same spelling; the first of equals stays.
    auto it = byName_.find(symbol.name);
    // A later entry replaces the stored one only when it has a size and the stored one has none;
    // the address index keeps both.
    if (it == byName_.end() || (it->second.size == 0 && symbol.size != 0)) byName_[symbol.name] = symbol;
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
    return it == byName_.end() ? nullptr : &it->second;
}

std::string Image::describe(uint32_t address) const
{
    auto named = [address](const Symbol &s) {
        char offset[24] = "";
        if (address != s.address) std::snprintf(offset, sizeof offset, "+0x%x", address - s.address);
        return s.name + offset;
    };
    const Symbol *nearest = nullptr;
    // Walks down from the last label at or below the address. With `a` at 0x100 of size 0x20,
    // 0x110 gives "a+0x10"; 0x130 lies past its end and gives "a+0x30" if `a` is the nearest label
    // and no lower extent holds it. With no label within 0x4000 the result is "?".
    for (auto it = byAddress_.upper_bound(address); it != byAddress_.begin();) {
        --it;
        const Symbol &s = it->second;
        if (s.size != 0 && address < s.address + s.size) return named(s);
        if (!nearest) nearest = &s;
        if (address - s.address > 0x4000) break;
    }
    return nearest && address - nearest->address <= 0x4000 ? named(*nearest) : "?";
}

std::optional<uint32_t> Image::word(uint32_t address) const
{
    for (const auto &seg : segments_) {
        // All four bytes must lie in one segment; a word split over two is not found.
        if (address >= seg.address && address + 4 <= seg.address + seg.bytes.size()) {
            const uint8_t *p = seg.bytes.data() + (address - seg.address);
            // Put together byte by byte, so neither alignment nor the host's byte order matters:
            // 00 10 00 20 gives 0x20001000.
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
    }
    return std::nullopt;
}

}  // namespace emu
