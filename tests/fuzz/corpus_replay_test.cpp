// A fuzz target replayed over its corpus: a seed or a saved crash that breaks its parser again
// fails here, in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace {

namespace fs = std::filesystem;

// The corpus of the target this program is built for.
TEST(FuzzCorpus, EveryInputRunsClean)
{
    const fs::path dir = fs::path(RANVALE_FUZZ_CORPUS) / RANVALE_FUZZ_TARGET;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    size_t inputs = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(RANVALE_FUZZ_FUNCTION(bytes.data(), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GE(inputs, 3u) << "a corpus of a few seeds at least";
}

}  // namespace
