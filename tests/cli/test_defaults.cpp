// What a render does with what it is not told: the thickness found so that
// the focal plane is sharp, the defaults --help gives, and what is said of
// options and sliders that change nothing.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// Given only a focal plane (or a point to focus on) and a radius, the focal
// plane is sharp and the blur grows away from it: the thickness is found on
// the frame's depths (-v says which); an explicit 0 is the effect's full
// blur everywhere, and says so.
TEST_F(CliTest, TheFocalPlaneIsSharpWithoutAThickness) {
    Write(P("in.exr"), Layered("Z", {10, 10.3f, 12, 100}, 24));
    struct Case {
        std::vector<std::string> args;
        std::vector<bool> sharp;  // by band
        std::string err;          // what standard error holds ("" : nothing)
    };
    const std::string in = P("in.exr"), out = P("out.exr");
    const Case cases[] = {
        // The nearest 15 % of the depths around 10 lie on it: a twentieth of 10.
        {{"--focus-at", "5,5", "--max-radius", "6"}, {true, true, false, false}, ""},
        {{"--focal-plane", "10", "--max-radius", "6"}, {true, true, false, false}, ""},
        {{"--focal-plane", "10", "--max-radius", "6", "-v"}, {true, true, false, false},
         "defocara: thickness 0.5, chosen from the depths of " + in + " about the focal plane 10 (--thickness sets it)\n"},
        {{"--focal-plane", "100", "--max-radius", "6"}, {false, false, false, true}, ""},
        {{"--focal-plane", "10", "--max-radius", "6", "--thickness", "3"}, {true, true, true, false}, ""},
        {{"--focal-plane", "10", "--max-radius", "6", "--thickness", "0"}, {false, false, false, false},
         "defocara: warning: --thickness 0: every pixel gets the full radius, on the focal plane too (the effect's "
         "rule; without --thickness the focal plane stays sharp)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", in, out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string said = r.err.substr(0, r.err.find("\n") + 1);  // -v goes on with the frame
        EXPECT_EQ(c.err.empty() ? r.err : said, c.err);
        const LibraryImage image = ReadWithLibrary(out);
        for (int band = 0; band < 4; ++band) {
            SCOPED_TRACE(band);
            if (c.sharp[size_t(band)]) ExpectSharp(image, band * 24 + 6, band * 24 + 18);
            else ExpectBlurred(image, band * 24 + 6, band * 24 + 18);
        }
    }
}

// Every subcommand that takes the sliders says in --help what each is when
// not given, and the range the effect takes.
TEST_F(CliTest, HelpGivesEverySlidersDefaultAndRange) {
    const std::pair<const char*, const char*> sliders[] = {
        {"--focal-plane", "(default: 0; -10000000 to 10000000)"},
        {"--max-radius", "(default: 0; 0 to 1000)"},
        {"--thickness", "(default: the distance around the focal plane that holds the nearest 15% of the frame's "
                        "depths, at least a twentieth of the focal plane's; 0 to 10000)"},
        {"--bias", "(default: 50; 0 to 100)"},
    };
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"render"}, {"view"}, {"farm", "submit"}}) {
        std::vector<std::string> args = command;
        args.push_back("--help");
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [option, said] : sliders) {
            const size_t at = r.out.find("  " + std::string(option) + " ");
            ASSERT_NE(at, std::string::npos) << option << " in " << command.front();
            EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find(said), std::string::npos)
                << command.front() << ": " << r.out.substr(at, r.out.find('\n', at) - at);
        }
    }
}

// What changes nothing is said, a line each: options that do nothing for
// this output, and a focal plane beyond the frame's depths (once a run;
// for a depth image of whole numbers, read as 0..1, with the option that
// maps it).
TEST_F(CliTest, WhatChangesNothingIsSaid) {
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    Write(P("depth.png"), Made{48, 16, {"Y"}, OIIO::TypeDesc::UINT16, [](int x, int, int) { return x < 24 ? 0.1f : 0.9f; }});
    for (int f = 1; f <= 3; ++f) Write(P("seq." + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const std::string in = P("in.exr"), warning = "defocara: warning: ";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{in, P("out.exr"), "--focal-plane", "10", "--max-radius", "4", "--output-colorspace", "ACEScg"},
         warning + "--output-colorspace ACEScg has no effect: an OpenEXR output is always linear\n"},
        {{in, P("out.exr"), "--focal-plane", "10", "--max-radius", "4", "--output-bits", "16", "--png-compression", "7"},
         warning + "--output-bits has no effect: an OpenEXR output keeps each channel's type\n" + warning +
             "--png-compression has no effect: the output is no PNG\n"},
        {{in, P("out.tif"), "--focal-plane", "10", "--max-radius", "4", "--only-color", "--resample-depth"},
         warning + "--only-color has no effect: this format holds the rendered colour only\n" + warning +
             "--resample-depth has no effect: it resamples a --depth file\n"},
        {{in, P("out.exr"), "--focal-plane", "600", "--max-radius", "4"},
         warning + in + ": the focal plane 600 lies outside the frame's finite depths (10 to 100)\n"},
        {{in, P("out.exr"), "--max-radius", "4"},
         warning + in + ": the focal plane 0 lies outside the frame's finite depths (10 to 100) (the effect's "
                        "default: --focal-plane or --focus-at sets it)\n"},
        {{in, P("out.exr"), "--focal-plane", "6", "--max-radius", "4", "--depth", P("depth.png")},
         warning + in + ": the focal plane 6 lies outside the frame's finite depths (0.1 to 0.9): a depth image of "
                        "whole numbers reads as 0..1, --depth-range NEAR,FAR maps it to distances\n"},
        {{P("seq.@.exr"), P("out.@.exr"), "--focal-plane", "1:600,3:700", "--max-radius", "4", "-q"},
         warning + P("seq.1.exr") + ": the focal plane 600 lies outside the frame's finite depths (10 to 100)\n"},
        {{in, P("out.exr"), "--focal-plane", "6", "--max-radius", "4", "--depth", P("depth.png"), "--depth-range", "0,20"},
         ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
