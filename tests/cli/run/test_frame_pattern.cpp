// Frame sequences by name: the patterns as oiiotool, Nuke and Houdini write
// them, ranges with steps and lists, and the frames found on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/base/error.h"
#include "cli/run/frame_pattern.h"
#include "tests/support/folder.h"

namespace {

using testing_kv::FolderTest;

TEST(FramePattern, EverySpellingNamesItsFrames) {
    struct Case {
        const char* pattern;
        int frame;
        const char* name;  // "" : no pattern
    };
    const Case cases[] = {
        {"shot.#.exr", 7, "shot.0007.exr"},           // a lone # is four digits, as oiiotool reads it
        {"shot.####.exr", 7, "shot.0007.exr"},        // a run of them that many, as Nuke and Blender
        {"shot.##.exr", 7, "shot.07.exr"},
        {"shot.########.exr", 7, "shot.00000007.exr"},
        {"shot.@.exr", 7, "shot.7.exr"},              // one digit for each @
        {"shot.@@@@.exr", 7, "shot.0007.exr"},
        {"shot.#@.exr", 7, "shot.07.exr"},            // in a run, each one digit
        {"shot.%04d.exr", 7, "shot.0007.exr"},
        {"shot.%d.exr", 7, "shot.7.exr"},
        {"shot.$F4.exr", 7, "shot.0007.exr"},         // Houdini's
        {"shot.$F.exr", 12345, "shot.12345.exr"},
        {"shot.#.exr", 12345, "shot.12345.exr"},      // wider than the padding
        {"shot.#.exr", -1, "shot.-001.exr"},          // the sign within the width, as printf
        {"shot.@.exr", -12, "shot.-12.exr"},
        {"dir#1/shot.@@.exr", 3, "dir#1/shot.03.exr"},  // the folder is never the pattern
        {"a.#.b.%04d.exr", 3, "a.0003.b.%04d.exr"},   // the first in the name
        {"shot.$FOO.exr", 3, ""},                     // a variable that is not the frame
        {"shot.exr", 3, ""},
        {"100%/shot.exr", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto p = dcli::ParsePattern(c.pattern);
        EXPECT_EQ(p.has_value(), c.name[0] != 0);
        if (p) { EXPECT_EQ(p->Name(c.frame), c.name); }
    }
    for (const auto& [pad, token] : {std::pair{4, "#"}, {8, "########"}, {3, "###"}, {2, "##"}, {1, "@"}}) {
        EXPECT_EQ(dcli::PadToken(pad), token);
        EXPECT_EQ(dcli::ParsePattern(std::string("a.") + token + ".exr")->pad, pad) << token;
    }
}

// oiiotool's frames in the name come out of it into --frames; anything
// else that looks like a number stays in the name.
TEST(FramePattern, FramesNamedTheOiiotoolWay) {
    struct Case {
        const char* name;
        const char* left;    // the name without them
        const char* frames;  // "" : none
    };
    const Case cases[] = {
        {"scene.1-24#.exr", "scene.#.exr", "1-24"},
        {"/shows/a.b/scene_1-48x2####.exr", "/shows/a.b/scene_####.exr", "1-48x2"},
        {"scene.1,5,9-10%04d.exr", "scene.%04d.exr", "1,5,9-10"},
        {"scene.-10--1@@@.exr", "scene.@@@.exr", "-10--1"},
        {"take2#.exr", "take2#.exr", ""},          // a digit of the name
        {"shot.2#.exr", "shot.2#.exr", ""},        // a single number is no range
        {"shot_v2-#.exr", "shot_v2-#.exr", ""},    // nor a word and a dash
        {"shot.1-#.exr", "shot.1-#.exr", ""},
        {"shot.5-1#.exr", "shot.5-1#.exr", ""},     // not a range ParseFrameRange takes
        {"1-24/scene.#.exr", "1-24/scene.#.exr", ""},  // the folder is never the pattern
        {"scene.1-24.exr", "scene.1-24.exr", ""},  // no pattern at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dcli::NamedFrames split = dcli::SplitNamedFrames(c.name);
        EXPECT_EQ(split.name, c.left);
        EXPECT_EQ(split.frames, c.frames);
    }
    std::string in = "in.1-24#.exr", out = "out.1-24#.exr", depth = "", frames;
    dcli::TakeNamedFrames({&in, &out, &depth}, frames);
    EXPECT_EQ(in, "in.#.exr");
    EXPECT_EQ(out, "out.#.exr");
    EXPECT_EQ(frames, "1-24");
    const std::tuple<std::string, std::string, std::string, const char*> bad[] = {
        {"in.1-24#.exr", "out.#.exr", "1-3", "--frames: and in.1-24#.exr both name the frames: give them once"},
        {"in.1-24#.exr", "out.1-12#.exr", "", "out.1-12#.exr: names the frames 1-12, in.1-24#.exr 1-24"},
    };
    for (auto [in_name, out_name, given, message] : bad) {
        try {
            dcli::TakeNamedFrames({&in_name, &out_name}, given);
            ADD_FAILURE() << "accepted " << in_name << " " << out_name;
        } catch (const dcli::Error& e) {
            EXPECT_EQ(e.status(), dcli::kUsageFailure);
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(FramePattern, RangesWithStepsAndLists) {
    using F = std::vector<int>;
    struct Case {
        const char* text;
        F frames;
    };
    const Case cases[] = {
        {"7", {7}},
        {"1-5", {1, 2, 3, 4, 5}},
        {"1-10x3", {1, 4, 7, 10}},
        {"1-9x4", {1, 5, 9}},
        {"1,5,10-12", {1, 5, 10, 11, 12}},
        {"-10--8", {-10, -9, -8}},
        {"-2-1", {-2, -1, 0, 1}},
        {"10-12,1,11", {1, 10, 11, 12}},  // in order, each once
        {"5-5x9", {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dcli::ParseFrameRange("--frames", c.text), c.frames);
    }
    const std::pair<const char*, const char*> bad[] = {
        {"", "is not a frame range"},        {"1-", "is not a frame range"},   {"1-10x", "is not a frame range"},
        {"1,,2", "is not a frame range"},    {"a-b", "is not a frame range"},  {"1-10y2", "is not a frame range"},
        {"5-1", "\"5-1\" ends before it starts"}, {"1-10x0", "has a step of 0"},
        {"1-999999999", "frame 999999999 is beyond the host's time range"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        try {
            dcli::ParseFrameRange("--frames", text);
            ADD_FAILURE() << "accepted";
        } catch (const dcli::Error& e) {
            EXPECT_EQ(e.status(), dcli::kUsageFailure);
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    // A list that names its frames many times holds each once.
    std::string many = "1-200000";
    for (int i = 0; i < 200; ++i) many += ",1-200000";
    EXPECT_EQ(dcli::ParseFrameRange("--frames", many).size(), 200000u);
}

using FramesOnDiskTest = FolderTest;

TEST_F(FramesOnDiskTest, FindsNegativeFramesAndTellsTheHoles) {
    for (const char* n : {"p.-001.exr", "p.0000.exr", "p.0001.exr", "p.0002.exr", "p.0004.exr", "p.0005.exr",
                          "p.0009.exr", "p.12345.exr", "p.007.exr", "p.-0.exr", "p.0003.tif", "q.0006.exr"})
        std::ofstream(P(n)) << "x";
    const std::vector<int> frames = dcli::FramesOnDisk(*dcli::ParsePattern(P("p.#.exr")));
    EXPECT_EQ(frames, (std::vector<int>{-1, 0, 1, 2, 4, 5, 9, 12345}));
    int64_t count = 0;
    const auto holes = dcli::MissingFrames({1, 2, 4, 5, 9}, &count);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(dcli::RunsText(holes), "3,6-8");
    EXPECT_EQ(dcli::RunsText(dcli::MissingFrames({1, 4}, &count)), "2,3");
    EXPECT_TRUE(dcli::MissingFrames({1, 2, 3}, &count).empty());
    // Padding wider than nine digits: the frame is the number in it.
    std::ofstream(P("w.0000000000000003.exr")) << "x";
    EXPECT_EQ(dcli::FramesOnDisk(*dcli::ParsePattern(P("w.################.exr"))), (std::vector<int>{3}));
}

// A pattern that finds nothing names what another spelling would find.
TEST_F(FramesOnDiskTest, NamesWhatIsOnDiskWhenNothingMatches) {
    for (int f = 1; f <= 24; ++f) std::ofstream(P("render." + std::string(f < 10 ? "000" : "00") + std::to_string(f) + ".exr")) << "x";
    for (const char* n : {"render.7.exr", "depth.0001.exr", "beauty_001.tif", "beauty_002.tif", "one.-03.png"})
        std::ofstream(P(n)) << "x";
    struct Case {
        const char* pattern;
        std::string there;
    };
    const Case cases[] = {
        {"render.##.exr", "render.0001.exr .. render.0024.exr are on disk: " + P("render.#.exr") + " or " +
                              P("render.%04d.exr")},
        {"render_#.exr", "render.0001.exr .. render.0024.exr are on disk: " + P("render.#.exr") + " or " +
                             P("render.%04d.exr")},
        {"beauty.#.tif", "beauty_001.tif .. beauty_002.tif are on disk: " + P("beauty_###.tif") + " or " +
                             P("beauty_%03d.tif")},
        {"one.#.png", "one.-03.png is on disk: " + P("one.###.png") + " or " + P("one.%03d.png")},
        {"none.#.jpg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(dcli::WhatIsOnDisk(*dcli::ParsePattern(P(c.pattern))), c.there);
    }
}

}  // namespace
