// Every seed of the fuzz corpus and every input the fuzzer once broke the
// effect or the host with, replayed as an ordinary test.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/scene_fuzz.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs() {
    std::vector<fs::path> files;
    for (const char* dir : {"corpus", "regressions"})
        for (const auto& e : fs::directory_iterator(fs::path(DEFOCARA_FUZZ_DIR) / dir))
            if (e.is_regular_file()) files.push_back(e.path());
    return files;
}

TEST(FuzzRegressions, EveryKeptInputHoldsEveryInvariant) {
    const auto files = Inputs();
    ASSERT_FALSE(files.empty());
    for (const fs::path& p : files) {
        std::ifstream f(p, std::ios::binary);
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
        EXPECT_EQ(fuzzscene::Run(DEFOCARA_MODULE_PATH, data.data(), data.size()), "")
            << p.filename();
    }
}

}  // namespace
