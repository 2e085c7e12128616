// defocara demo, about and info.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- demo and about

TEST_F(CliTest, DemoWritesSharpDepthAndDefocusedSideBySide) {
    const RunResult r = Run({"demo", P("demo.png"), "--size", "96,54"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(P("demo.png")), std::string::npos) << r.out;
    const LibraryImage pic = ReadWithLibrary(P("demo.png"));
    EXPECT_EQ(pic.ispec.width, 3 * 96);
    EXPECT_EQ(pic.ispec.height, 54);
    // The defocused third differs from the sharp one, but not everywhere.
    int differ = 0;
    for (int y = 0; y < 54; ++y)
        for (int x = 0; x < 96; ++x) differ += std::fabs(pic.at(x, y, 0) - pic.at(192 + x, y, 0)) > 0.02f;
    EXPECT_GT(differ, 96 * 54 / 10);
    EXPECT_LT(differ, 96 * 54 * 9 / 10);
}

TEST_F(CliTest, DemoSceneOnlyIsAnInputForRender) {
    ASSERT_EQ(Run({"demo", P("scene.@@.exr"), "--scene-only", "--size", "64,36", "--frames", "1-2", "-q"}).status, 0);
    const LibraryImage scene = ReadWithLibrary(P("scene.01.exr"));
    EXPECT_EQ(scene.ispec.channelnames, (std::vector<std::string>{"R", "G", "B", "A", "Z"}));
    const RunResult r = Run({"render", P("scene.@@.exr"), P("out.@@.png"), "--focal-plane", "5.5",
                             "--max-radius", "4", "--thickness", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(P("out.02.png")));
}

TEST_F(CliTest, AboutAndInfoDescribeTheModule) {
    // The command's "1.6.0-dev" in development, "1.6.0" once released; the
    // module's word the same in every build.
    const std::string kVersion = DEFOCARA_COMMAND_VERSION;
    const std::string kModule = "module: Defocara 1.6.0 (version word 0x000B0001)";
    struct Case {
        const char* command;
        std::vector<std::string> lines;  // each on its own line of the output
    };
    const Case cases[] = {
        {"about", {"Defocara v1.6", "Copyright"}},
        // The command's version from the build, the module's as its set-up reports it.
        {"--version", {"defocara " + kVersion, kModule}},
        {"-V", {"defocara " + kVersion, kModule}},
        {"info",
         {"kind:            eFKT (effect)", "name:            Defocara", "category:        3D Channel",
          "entry point:     EffectMainExtra", "set-up:          agrees with the resource"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult r = Run({c.command});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("#{cr}"), std::string::npos) << r.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(("\n" + r.out).find("\n" + line), std::string::npos) << line << " in\n" << r.out;
        if (c.command[0] == '-') {  // the two lines alone; no --module: the module beside the command
            EXPECT_EQ(r.out, c.lines[0] + "\n" + c.lines[1] + "\n");
            continue;
        }
        std::ofstream(P("fake.so")) << "not a module";
        const RunResult bad = Run({c.command, "--module", P("fake.so")});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err.rfind("defocara: " + P("fake.so") + ": ", 0), 0u) << bad.err;
        EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    }
}

}  // namespace
