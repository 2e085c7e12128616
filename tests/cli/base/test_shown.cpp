// Names from files and arguments as a one-line message shows them: UTF-8
// text as it is, anything a terminal would act on or that is not UTF-8
// escaped.
#include <gtest/gtest.h>

#include <string>

#include "cli/base/error.h"

using dcli::OneLine;
using dcli::Shown;

TEST(Shown, TerminalControlsAndBytesThatAreNotUtf8AreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"beauty.exr", "beauty.exr"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // U+00A0, the first past the C1 controls
        {"two\nlines", "\"two\\nlines\""},
        {"\x1b[31mred", "\"\\x1b[31mred\""},
        {"del\x7f", "\"del\\x7f\""},
        {"csi\x9b" "31m", "\"csi\\x9b31m\""},           // 8-bit CSI, raw
        {"osc\x9d" "0;t\x07", "\"osc\\x9d0;t\\x07\""},  // 8-bit OSC, raw
        {"ff\xff", "\"ff\\xff\""},
        {"csi\xc2\x9b" "31m", "\"csi\\u009b31m\""},     // the same CSI, encoded in UTF-8
        {"nel\xc2\x85", "\"nel\\u0085\""},
        {"\xc2\x80\xc2\x9f", "\"\\u0080\\u009f\""},
        {"overlong\xc0\xaf", "\"overlong\\xc0\\xaf\""},
        {"surrogate\xed\xa0\x80", "\"surrogate\\xed\\xa0\\x80\""},
        {"beyond\xf4\x90\x80\x80", "\"beyond\\xf4\\x90\\x80\\x80\""},
        {"cut\xe6\x97", "\"cut\\xe6\\x97\""},
        {"lone\x80 \xe6\x97\xa5", "\"lone\\x80 \xe6\x97\xa5\""},
        {"quote\" and \\ \n", "\"quote\\\" and \\\\ \\n\""},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(Shown(name), shown) << OneLine(name);
        EXPECT_EQ(OneLine(name), shown == name ? name : shown.substr(1, shown.size() - 2));
    }
}
