// Each source folder includes only its own headers and those of the folders below it, so the
// layers of the project only ever look down.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Folder → its rank: a source may include headers of its own folder or of a lower rank.
// The driver and the board configuration share a rank with the part's register layer, and so
// never see the part's registers.
const std::vector<std::pair<std::string, int>> kLayers = {
    {"apps", 8},
    {"scenario", 7},
    {"check", 6},
    {"monitor", 6},
    {"emu", 6},
    {"trace", 5},
    {"sim", 4},
    {"protocol", 3},
    {"platform/sim", 2},
    {"firmware/app", 2},
    {"firmware/sonvira", 1},
    {"firmware/board", 1},
    {"platform/mspm0c110x", 1},
    {"platform", 0},
};

// Walls beyond the ranks: folders a layer must not include although they lie below it. The
// protocol layer restates the wire from the protocol and sees only the standard library; the
// checker and the monitor read the wire from it, never from the simulator or the firmware.
const std::vector<std::pair<std::string, std::vector<std::string>>> kWalls = {
    {"protocol", {"platform", "firmware"}},
    {"check", {"sim", "firmware"}},
    {"monitor", {"sim", "firmware"}},
};

bool under(const std::string &path, const std::string &folder) { return path.rfind(folder + "/", 0) == 0; }

// The folder of a path relative to the source tree: the longest matching layer prefix.
const std::pair<std::string, int> *layerOf(const std::string &path)
{
    const std::pair<std::string, int> *best = nullptr;
    for (const auto &layer : kLayers)
        if (path.rfind(layer.first + "/", 0) == 0 && (!best || layer.first.size() > best->first.size())) best = &layer;
    return best;
}

TEST(Layering, NoFolderIncludesOneAboveIt)
{
    const fs::path top = RANVALE_SOURCE_DIR;
    // Headers named without a folder come from the source's own folder or from the exported
    // include folders of the driver and the board configuration.
    const std::vector<std::string> bareFolders = {"firmware/sonvira", "firmware/board"};
    const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    size_t checked = 0;
    for (const auto &layer : kLayers) {
        if (!fs::exists(top / layer.first)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(top / layer.first)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
            const std::string rel = fs::relative(entry.path(), top).string();
            const auto *own = layerOf(rel);
            if (own != &layer) continue;  // a deeper layer's file, checked under that layer
            std::ifstream in(entry.path());
            std::string line;
            int lineNo = 0;
            while (std::getline(in, line)) {
                ++lineNo;
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                std::string target = m[1];
                if (target.find('/') == std::string::npos) {
                    if (fs::exists(entry.path().parent_path() / target)) continue;  // its own folder
                    for (const auto &folder : bareFolders)
                        if (fs::exists(top / folder / target)) target = folder + "/" + target;
                }
                const auto *theirs = layerOf(target);
                ASSERT_NE(theirs, nullptr)
                    << rel << ":" << lineNo << " includes \"" << m[1] << "\" from no known folder";
                ++checked;
                EXPECT_TRUE(theirs == own || theirs->second < own->second)
                    << rel << ":" << lineNo << " (" << own->first << ") includes " << target << " (" << theirs->first
                    << "), which is not below it";
                for (const auto &wall : kWalls) {
                    if (wall.first != own->first) continue;
                    for (const std::string &banned : wall.second)
                        EXPECT_FALSE(under(target, banned))
                            << rel << ":" << lineNo << " (" << own->first << ") includes " << target << ", and "
                            << own->first << " must not include " << banned << "/";
                }
            }
        }
    }
    EXPECT_GT(checked, 100u) << "the scan found too few includes to mean anything";
}

// The emulation engine is the core's own: its register numbers and calls stay inside emu/machine.cpp.
TEST(Layering, OnlyTheCoreIncludesTheEmulationEngine)
{
    const fs::path top = RANVALE_SOURCE_DIR;
    const std::regex engine(R"(^\s*#\s*include\s*<unicorn/)");
    std::vector<std::string> including;
    for (const char *folder : {"apps", "scenario", "check", "monitor", "emu", "trace", "sim", "protocol", "platform",
                               "firmware", "tests", "fuzz"}) {
        if (!fs::exists(top / folder)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(top / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line))
                if (std::regex_search(line, engine)) including.push_back(fs::relative(entry.path(), top).string());
        }
    }
    EXPECT_EQ(including, std::vector<std::string>{"emu/machine.cpp"});
}

}  // namespace
