// Arguments as a shell reads them back: the batch scripts the farm writes
// and the command line the viewer copies.
#include <gtest/gtest.h>

#include <string>

#include "cli/base/shell_quote.h"

TEST(ShellQuote, EveryArgumentReadsBackAsItWas) {
    struct Case {
        std::string arg, always, when_needed;
    };
    const Case cases[] = {
        {"render", "'render'", "render"},
        {"/shows/a b.exr", "'/shows/a b.exr'", "'/shows/a b.exr'"},
        {"it's", "'it'\\''s'", "'it'\\''s'"},
        {"--focal-plane=1:8,48:30", "'--focal-plane=1:8,48:30'", "--focal-plane=1:8,48:30"},
        {"#shot.exr", "'#shot.exr'", "'#shot.exr'"},  // a word starting a comment
        {"$HOME", "'$HOME'", "'$HOME'"},
        {"~x", "'~x'", "'~x'"},
        {"", "''", "''"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dcli::ShellQuote(c.arg), c.always) << c.arg;
        EXPECT_EQ(dcli::ShellQuote(c.arg, true), c.when_needed) << c.arg;
    }
}
