/*
 * Makes a uniquely named folder on construction and deletes it with its contents on destruction.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

ScratchDir::ScratchDir(const std::string &prefix)
{
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string pattern = (ec ? std::string("/tmp") : base.string()) + "/" + prefix + "_XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a scratch folder like " + pattern);
    path_ = name.data();
}

ScratchDir::~ScratchDir()
{
    // Takes removal errors without throwing, since this is a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
