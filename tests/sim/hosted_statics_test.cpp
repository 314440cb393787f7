// The reset between hosted runs against the firmware's own definitions: every writable global the
// firmware's objects define is in the reset's list, and a reset gives it the bytes its object
// file starts it with.
#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/hosted_firmware.h"

namespace {

// One data object read from an object file's symbol table. start holds exactly size bytes when
// knownStart is true and stays empty otherwise, so knownStart has to be checked before start is
// compared with anything.
struct Definition {
    std::string object;
    std::string name;
    bool local = false;
    std::size_t size = 0;
    bool knownStart = false;            // the object's bytes are the start value (no relocation applies)
    std::vector<unsigned char> start;   // the start value when known
};

// The demangler returns a buffer from malloc, so the pointer frees it with std::free. A plain
// C-style name such as distance is not a mangled name: status is then non-zero, text is null, and
// the name comes back as it was given.
std::string demangled(const char *name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 ? std::string(text.get()) : std::string(name);
}

// Sections the program may write: data and zeroed data, not what the loader makes read-only.
bool writableData(const char *section, const GElf_Shdr &header)
{
    const std::string name(section);
    if ((header.sh_flags & SHF_ALLOC) == 0 || (header.sh_flags & SHF_WRITE) == 0) return false;
    // This test has to come before the ".data" prefix test below, which would accept
    // ".data.rel.ro" too: such a section carries the write flag in the object file. The prefix
    // match also takes in per-variable sections such as ".bss.count".
    if (name.rfind(".data.rel.ro", 0) == 0) return false;
    return name.rfind(".data", 0) == 0 || name.rfind(".bss", 0) == 0;
}

// The writable objects one relocatable file defines; names the implementation reserves (its
// instrumentation: coverage counters, sanitizer records) are not the firmware's.
std::vector<Definition> definitionsIn(const std::string &path)
{
    std::vector<Definition> found;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        // A failure is recorded without ending the test, and the empty list lets the caller go on
        // to the other objects.
        ADD_FAILURE() << path << ": cannot open";
        return found;
    }
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::size_t names = 0;
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || elf_getshdrstrndx(elf, &names) != 0) {
        ADD_FAILURE() << path << ": not an ELF object";
        if (elf != nullptr) elf_end(elf);
        close(fd);
        return found;
    }
    // Filled in a pass of its own, since a relocation section may stand after the symbol table in
    // the file. A relocation section's sh_info is the index of the section it patches.
    std::map<std::size_t, bool> relocated;  // section index -> a relocation section applies to it
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) != nullptr && (header.sh_type == SHT_RELA || header.sh_type == SHT_REL))
            relocated[header.sh_info] = true;
    }
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr symtab;
        if (gelf_getshdr(scn, &symtab) == nullptr || symtab.sh_type != SHT_SYMTAB) continue;
        Elf_Data *symbols = elf_getdata(scn, nullptr);
        // A zero entry size would divide by zero, so such a table counts as empty.
        const std::size_t count = symtab.sh_entsize == 0 ? 0 : symtab.sh_size / symtab.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(symbols, static_cast<int>(i), &symbol) == nullptr) continue;
            // Reserved indices, such as those for absolute and common symbols, name no real
            // section, so there would be no header to look up below.
            if (GELF_ST_TYPE(symbol.st_info) != STT_OBJECT || symbol.st_shndx == SHN_UNDEF ||
                symbol.st_shndx >= SHN_LORESERVE)
                continue;
            const char *name = elf_strptr(elf, symtab.sh_link, symbol.st_name);
            // The test is on the raw name. A mangled C++ name begins with "_Z", a single
            // underscore, and so passes.
            if (name == nullptr || name[0] == '.' || std::strncmp(name, "__", 2) == 0) continue;
            Elf_Scn *home = elf_getscn(elf, symbol.st_shndx);
            GElf_Shdr header;
            if (home == nullptr || gelf_getshdr(home, &header) == nullptr) continue;
            const char *section = elf_strptr(elf, names, header.sh_name);
            if (section == nullptr || !writableData(section, header)) continue;

            Definition d;
            d.object = path.substr(path.find_last_of('/') + 1);
            d.name = demangled(name);
            d.local = GELF_ST_BIND(symbol.st_info) == STB_LOCAL;
            d.size = symbol.st_size;
            // A zeroed section takes no bytes in the file, so the start value is made here rather
            // than read.
            if (header.sh_type == SHT_NOBITS) {
                d.knownStart = true;
                d.start.assign(d.size, 0);
            } else if (!relocated[symbol.st_shndx]) {
                Elf_Data *bytes = elf_getdata(home, nullptr);
                // In a relocatable file st_value is an offset into the section. An object of 4
                // bytes at offset 8 needs 12 bytes of data and copies bytes 8 to 11; one that does
                // not fit keeps knownStart false.
                if (bytes != nullptr && bytes->d_buf != nullptr && symbol.st_value + d.size <= bytes->d_size) {
                    const auto *from = static_cast<const unsigned char *>(bytes->d_buf) + symbol.st_value;
                    d.knownStart = true;
                    d.start.assign(from, from + d.size);
                }
            }
            found.push_back(std::move(d));
        }
    }
    // The section data belongs to the ELF handle. Each start value has been copied out by now, so
    // the handle can go.
    elf_end(elf);
    close(fd);
    return found;
}

// Splits the '|'-separated list of paths and joins what each object defines. Empty pieces are
// skipped, so "a.o||b.o" yields two paths.
std::vector<Definition> firmwareDefinitions()
{
    std::vector<Definition> all;
    std::istringstream objects(RANVALE_FIRMWARE_OBJECTS);
    for (std::string path; std::getline(objects, path, '|');) {
        if (path.empty()) continue;
        for (Definition &d : definitionsIn(path)) all.push_back(std::move(d));
    }
    return all;
}

// Looks an entry up by its demangled name, the form definitionsIn stores; null means the list
// lacks it.
const FirmwareStatic *listed(const std::string &name)
{
    for (const FirmwareStatic &s : firmwareStatics())
        if (name == s.name) return &s;
    return nullptr;
}

class HostedStatics : public ::testing::Test {
protected:
    // libelf needs its version set before elf_begin will work, so this runs once ahead of the
    // tests.
    static void SetUpTestSuite() { ASSERT_NE(elf_version(EV_CURRENT), EV_NONE); }
};

TEST_F(HostedStatics, EveryWritableGlobalOfTheFirmwareIsReset)
{
    const std::vector<Definition> definitions = firmwareDefinitions();
    // The objects are the firmware's: at least the application's latest distance is among them.
    ASSERT_TRUE(std::any_of(definitions.begin(), definitions.end(),
                            [](const Definition &d) { return d.name == "distance"; }))
        << "objects read: " << RANVALE_FIRMWARE_OBJECTS;
    for (const Definition &d : definitions) {
        // Checked before the lookup by name, because a local may share its name with a listed
        // global of another object.
        if (d.local) {
            ADD_FAILURE() << d.object << ": '" << d.name << "' is a file-local static, which the reset between "
                          << "hosted runs cannot reach: give it external linkage and list it in sim/hosted_firmware.cpp";
            continue;
        }
        const FirmwareStatic *entry = listed(d.name);
        if (entry == nullptr) {
            ADD_FAILURE() << d.object << ": '" << d.name << "' (" << d.size
                          << " bytes) is written by the firmware but not reset between hosted runs: list it in "
                          << "kMutableStatics (sim/hosted_firmware.cpp)";
            continue;
        }
        // The next test skips entries whose size differs, so a wrong size shows up only here.
        EXPECT_EQ(entry->size, d.size) << d.name;
    }
}

TEST_F(HostedStatics, AResetGivesEveryGlobalTheValueItsObjectStartsWith)
{
    // Every listed global is first filled with a pattern. Without it, a global that already held
    // its start value would pass even if the reset never touched it.
    for (const FirmwareStatic &s : firmwareStatics()) std::memset(s.at, 0xA5, s.size);
    restoreFirmwareStatics();
    int compared = 0;
    for (const Definition &d : firmwareDefinitions()) {
        const FirmwareStatic *entry = listed(d.name);
        // Objects in relocated sections are left out: their final bytes depend on addresses the
        // linker or loader fills in.
        if (entry == nullptr || !d.knownStart || entry->size != d.size) continue;
        const auto *now = static_cast<const unsigned char *>(entry->at);
        EXPECT_EQ(std::vector<unsigned char>(now, now + d.size), d.start) << d.name << " after a reset";
        ++compared;
    }
    // Guards against a pass in which every definition was skipped.
    EXPECT_GT(compared, 0);
}

}  // namespace
