// The memory limit's sizes as users write them, and a frame's footprint.
#include <gtest/gtest.h>

#include <string>

#include "cli/base/error.h"
#include "cli/base/memory.h"

using namespace dcli;

// One rule for every size (--max-memory, farm submit --mem): a unit always,
// K, M, G and T by 1024 as Slurm counts them, in either case.
TEST(MemoryLimit, SizesAsUsersWriteThem) {
    const std::pair<const char*, uint64_t> good[] = {
        {"1000B", 1000},          {"1K", 1024},          {"512M", 512ull << 20}, {"512mb", 512ull << 20},
        {"1.5G", 3ull << 29},     {"2GB", 2ull << 30},   {"8g", 8ull << 30},     {"1T", 1ull << 40},
    };
    for (const auto& [text, bytes] : good) EXPECT_EQ(ParseMemorySize("--max-memory", text), bytes) << text;
    const std::pair<const char*, const char*> bad[] = {
        {"", "is not a size such as 512M or 8G"},     {"G", "is not a size such as 512M or 8G"},
        {"-1G", "is not a size such as 512M or 8G"},  {"0", "is not a size such as 512M or 8G"},
        {"1X", "is not a size such as 512M or 8G"},   {"nanG", "is not a size such as 512M or 8G"},
        {"1e30", "needs a unit"},                     {"1 G", "is not a size such as 512M or 8G"},
        // Bytes to one tool, megabytes to Slurm: said which it is.
        {"10", "needs a unit, such as 10M or 10G (K, M, G and T count by 1024, as Slurm's --mem does; B is bytes)"},
        {"4096", "needs a unit, such as 4096M or 4096G"},
    };
    for (const auto& [text, message] : bad) {
        try {
            ParseMemorySize("--max-memory", text);
            ADD_FAILURE() << text << " was taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), kUsageFailure);
            EXPECT_EQ(std::string(e.what()).rfind(std::string("--max-memory: \"") + text + "\" " + message, 0), 0u)
                << e.what();
        }
    }
}

TEST(MemoryLimit, AFrameAskingTooMuchIsRefusedWithItsSize) {
    // CheckMemory takes no limit argument, so this must come first.
    SetMemoryLimit(1ull << 30);
    // 1080p half RGBA + float Z on the float path fits; 30000 x 30000 does not.
    EXPECT_NO_THROW(CheckMemory("a.exr", FrameFootprint(1920, 1080, 12, 32)));
    try {
        // The pixels alone take 30000 x 30000 x 4 = 3.6e9 bytes, about 3.4 GB; the expected 21.2
        // shows the footprint counts more than the input image.
        CheckMemory("big.png", FrameFootprint(30000, 30000, 4, 8));
        ADD_FAILURE() << "taken";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "big.png: needs about 21.2 GB of memory, more than the 1.0 GB allowed (--max-memory)");
    }
    // The pixel count is just under 2^62; at 64 bytes each it nears 2^68, past uint64_t.
    EXPECT_GT(FrameFootprint(INT32_MAX, INT32_MAX, 64, 32), uint64_t(1) << 62);  // no wrap-around
    EXPECT_EQ(FrameFootprint(0, 100, 4, 8), 0u);
}
