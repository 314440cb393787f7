// A firmware image as the emulator loads it: the bytes a flash programmer would write and the
// symbols of the link, read from the ELF file with libelf.
#ifndef EMU_ELF_IMAGE_H
#define EMU_ELF_IMAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct Symbol {
    std::string name;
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
    // Reads `path`; throws std::runtime_error naming the file and what is wrong with it.
    static Image fromElf(const std::string &path);

    void addSegment(uint32_t address, std::vector<uint8_t> bytes);
    void addSymbol(Symbol symbol);

    const std::vector<LoadSegment> &segments() const { return segments_; }
    const std::string &path() const { return path_; }

    std::optional<uint32_t> address(const std::string &name) const;
    const Symbol *symbol(const std::string &name) const;
    // The function or object whose extent holds `address`, else the nearest label below it.
    std::string describe(uint32_t address) const;
    // Little-endian word at a load address, if some segment holds it.
    std::optional<uint32_t> word(uint32_t address) const;

private:
    std::string path_;
    std::vector<LoadSegment> segments_;
    std::map<std::string, Symbol> byName_;
    std::multimap<uint32_t, Symbol> byAddress_;
};

}  // namespace emu

#endif
