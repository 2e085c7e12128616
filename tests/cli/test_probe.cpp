// defocara probe: the effect's info lines at a pixel.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- probe

TEST_F(CliTest, ProbeShowsTheInfoLines) {
    Made layered = Layered("Z", {123.456f, 20000000.f}, 24);
    Write(P("deep.exr"), layered);
    Made flat;
    flat.value = Pattern;
    Write(P("flat.exr"), flat);
    struct Case {
        const char* file;
        std::vector<std::string> extra;
        const char* lines;
    };
    const Case cases[] = {
        {"deep.exr", {"--at", "5,6"}, "Layer Coordinates: 5, 6\nDepth 123.46\n"},
        {"deep.exr", {"--at", "30,2", "--window", "comp"}, "Layer Coordinates: 30, 2\nPlus Infinity\n"},
        {"deep.exr", {"--at", "-3,2"}, "Layer Coordinates: -3, 2\nDepth not available\n"},
        {"flat.exr", {"--at", "1,1"}, "Layer Coordinates: 1, 1\nDepth not available\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        std::vector<std::string> args{"probe", P(c.file)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.lines);
    }
}

}  // namespace
