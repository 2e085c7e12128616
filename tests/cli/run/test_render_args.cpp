// What a render is asked to do, written back into a command line by the
// farm and the viewer: parsed again, it asks for the same.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/run/render_args.h"

namespace {

// Turns a command line into the arguments it asks for. The options are bound to fields of a local
// RenderArgs, so parse() fills it and it is then returned by value. INPUT, OUTPUT, --frames and
// --module are declared here and AddRenderArgs declares the rest. The argv needs its first two
// words, as they are skipped unread.
dcli::RenderArgs Parsed(const std::vector<std::string>& argv) {
    CLI::App app;
    dcli::RenderArgs a;
    app.add_option("INPUT", a.input);
    app.add_option("OUTPUT", a.output);
    app.add_option("--frames", a.frames);
    app.add_option("--module", a.module);
    dcli::AddRenderArgs(&app, a);
    std::vector<std::string> words(argv.begin() + 2, argv.end());  // past "program render"
    // CLI11's parse of a vector takes the words from its back, so they go in last first.
    std::reverse(words.begin(), words.end());
    app.parse(words);
    return a;
}

TEST(RenderArgs, WrittenBackTheyParseToTheSame) {
    // Each line leaves out the program and "render", which the loop puts in front. Values that
    // start with a dash or hold spaces are here on purpose.
    const std::vector<std::vector<std::string>> lines = {
        {"in.exr", "out.exr"},
        {"in.####.exr", "out.####.exr", "--focal-plane", "-1:5,9:7", "--max-radius", "12", "--layered", "--empty-far",
         "--frames", "1-9", "--module", "/m.so"},
        {"in.png", "out.png", "--depth", "-d.png", "--depth-range", "-5,5", "--depth-invert", "--resample-depth",
         "--layer", "View Layer.Combined", "--view", "left", "--scale", "1/2", "--bits", "32", "--keep-nonfinite"},
        {"in.exr", "out.tif", "--only-color", "--output-bits", "16", "--output-colorspace", "ACES - ACEScg", "--ocio",
         "c.ocio", "--png-compression", "7", "--thickness", "1:2,5:9", "--bias", "80"},
        {"in.####.exr", "out.####.exr", "--lens", "--fstop", "1:1.4,9:8", "--focal-length", "35", "--sensor-width",
         "24.9", "--focus-distance", "-1:3,4:5", "--depth-unit", "cm", "--aperture", "blades:7,15,0.3", "--squeeze",
         "1.33", "--bloom", "0.95,4", "--max-radius", "60"},
        {"in.exr", "out.exr", "--lens", "--coc-map", "coc.exr", "--coc-normalized", "--aperture", "bokeh.png"},
        {"in.exr", "out.exr", "--lens", "--coc-channel", "CoC.R"},
    };
    for (const auto& line : lines) {
        std::vector<std::string> argv = {"defocara", "render"};
        argv.insert(argv.end(), line.begin(), line.end());
        const dcli::RenderArgs once = Parsed(argv);
        const std::vector<std::string> written = dcli::RenderArgv("defocara", once);
        // Compares the two written command lines word by word, not the parsed structs.
        EXPECT_EQ(dcli::RenderArgv("defocara", Parsed(written)), written) << ::testing::PrintToString(written);
        // Only the second line has this value: it must be joined to --focal-plane in one word,
        // never a word of its own.
        for (const std::string& w : written) EXPECT_NE(w, "-1:5,9:7") << "a value starting with - stands with its name";
    }
}

}  // namespace
