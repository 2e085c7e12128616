// The memory limit's sizes as users write them, and a frame's footprint.
#include <gtest/gtest.h>

#include <string>

#include "cli/base/error.h"
#include "cli/base/memory.h"

using namespace dcli;

TEST(MemoryLimit, SizesAsUsersWriteThem) {
    // Units are powers of 1024 and a fraction is scaled exactly: 1.5G is 1.5 x 2^30, which is 3 x
    // 2^29.
    const std::pair<const char*, uint64_t> good[] = {
        {"1000", 1000}, {"1K", 1024}, {"512M", 512ull << 20}, {"1.5G", 3ull << 29}, {"2GB", 2ull << 30}, {"1T", 1ull << 40},
    };
    for (const auto& [text, bytes] : good) EXPECT_EQ(ParseMemorySize("--max-memory", text), bytes) << text;
    // Among these, 1e30 is a well-formed number but exceeds 64 bits, and 0 is refused rather than
    // read as a limit.
    for (const char* bad : {"", "G", "-1G", "0", "1X", "nanG", "1e30", "1 G"}) {
        try {
            ParseMemorySize("--max-memory", bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), kUsageFailure);
            EXPECT_EQ(std::string(e.what()), std::string("--max-memory: \"") + bad + "\" is not a size such as 512M or 8G");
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
