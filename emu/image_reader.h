// A firmware image as the emulator loads it: the bytes a flash programmer would write and, from
// an ELF file, the symbols of the link. Reads the three files the build makes: the ELF (with
// libelf), the Intel HEX and the raw flash bytes (.bin).
#ifndef EMU_IMAGE_READER_H
#define EMU_IMAGE_READER_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/input_error.h"

namespace emu {

// An image that cannot run on the part: unreadable, malformed, foreign, not fitting its flash or
// its SRAM. The text is one line: the file, then what is wrong.
class ImageError : public protocol::InputError {
public:
    using protocol::InputError::InputError;
};

// No image of the part comes near this, symbols and line tables included: a larger file is
// refused before it is read to its end.
constexpr size_t kMaxImageFileBytes = size_t(32) << 20;

enum class ImageFormat {
    elf,
    intelHex,
    binary,  // the flash contents from address 0
};

const char *imageFormatName(ImageFormat format);

// A symbol's name as the source spells it ("mspm0::f(int)" for "_ZN5mspm01fEi"); a C name as it is.
std::string demangled(const std::string &name);

struct Symbol {
    std::string name;  // as the symbol table spells it
    uint32_t address = 0;  // Thumb bit cleared for functions
    uint32_t size = 0;
    bool function = false;
};

// One block of bytes at its load address (the flash copy of initialised data included).
struct LoadSegment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

class Image {
public:
    // Reads `path` as the format its first bytes (ELF, Intel HEX) or its name (.bin) say; throws
    // ImageError naming the file and what is wrong with it.
    static Image fromFile(const std::string &path);
    // Reads `path` as an ELF file, whatever its name.
    static Image fromElf(const std::string &path);
    // The bytes of a file in `format`; `name` goes into the errors and the report. The image is
    // checked against the part: within flash, a vector table with a Thumb reset vector.
    static Image fromBytes(const std::vector<uint8_t> &bytes, ImageFormat format, const std::string &name);

    void addSegment(uint32_t address, std::vector<uint8_t> bytes);
    void addSymbol(Symbol symbol);

    const std::vector<LoadSegment> &segments() const { return segments_; }
    const std::string &path() const { return path_; }
    ImageFormat format() const { return format_; }
    bool hasSymbols() const { return !byName_.empty(); }

    std::optional<uint32_t> address(const std::string &name) const;
    const Symbol *symbol(const std::string &name) const;
    // The function or object whose extent holds `address`, else the nearest label below it, by
    // its name as the source spells it (demangled) and the offset into it: "mspm0::f(int)+0x8".
    std::string describe(uint32_t address) const;
    // Little-endian word at a load address, if some segment holds it.
    std::optional<uint32_t> word(uint32_t address) const;

private:
    std::string path_;
    ImageFormat format_ = ImageFormat::elf;
    std::vector<LoadSegment> segments_;
    std::map<std::string, Symbol> byName_;
    std::multimap<uint32_t, Symbol> byAddress_;
};

}  // namespace emu

#endif
