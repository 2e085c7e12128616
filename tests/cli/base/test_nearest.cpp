// The word a user meant: edits counted with swaps of neighbours, and only
// a slip, never a different word, offered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/base/nearest.h"

namespace {

TEST(Nearest, OffersTheSlipNotAnotherWord) {
    EXPECT_EQ(dcli::EditDistance("--max-raduis", "--max-radius"), 1u);  // two letters swapped
    EXPECT_EQ(dcli::EditDistance("", "abc"), 3u);
    EXPECT_EQ(dcli::EditDistance("kitten", "sitting"), 3u);
    const std::vector<std::string> options = {"--max-radius", "--max-memory", "--focal-plane", "--focus-at",
                                              "--thickness", "--bias"};
    struct Case {
        const char* word;
        const char* meant;
    };
    const Case cases[] = {
        {"--max-raduis", "--max-radius"}, {"--maxradius", "--max-radius"}, {"--focal-plain", "--focal-plane"},
        {"--focusat", "--focus-at"},      {"--thicknes", "--thickness"},   {"--bais", "--bias"},
        {"--frobnicate", ""},             {"--b", ""},                     {"--max", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(dcli::Nearest(c.word, options), c.meant) << c.word;
}

}  // namespace
