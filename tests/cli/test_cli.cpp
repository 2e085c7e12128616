// The defocara command end to end: it runs as a subprocess on small files
// made here, and its outputs are read back with the image library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "effect/version.h"
#include "tests/support/command.h"
#include "tests/support/library_image.h"
#include "tests/support/spawn.h"
#include "tests/support/time_bound.h"

namespace fs = std::filesystem;
using namespace testing_kv;

namespace {

// An image given channel by channel: value(x, y, channel index).
struct Made {
    int width = 32, height = 16;
    std::vector<std::string> channels{"R", "G", "B", "A"};
    OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT;
    std::function<float(int, int, int)> value;
};

void Write(const std::string& path, const Made& m) {
    OIIO::ImageSpec ispec(m.width, m.height, int(m.channels.size()), m.type);
    ispec.channelnames = m.channels;
    ispec.alpha_channel = -1;
    for (size_t c = 0; c < m.channels.size(); ++c)
        if (m.channels[c] == "A") ispec.alpha_channel = int(c);
    WriteWithLibrary(path, ispec, m.value);
}

// A fine pattern, so a blur shows: checks of 2 pixels, different per channel.
float Pattern(int x, int y, int c) {
    const bool on = ((x >> 1) + (y >> 1) + c) % 2 == 0;
    return on ? 0.9f : 0.1f;
}

// Mean absolute difference of horizontal neighbours (red) over columns
// [x0, x1), rows with a margin: high for the sharp pattern, low when blurred.
double Sharpness(const LibraryImage& r, int x0, int x1) {
    double sum = 0;
    int n = 0;
    for (int y = 4; y < r.ispec.height - 4; ++y)
        for (int x = x0; x + 1 < x1; ++x, ++n) sum += std::fabs(r.at(x + 1, y, 0) - r.at(x, y, 0));
    return sum / n;
}

// Columns [x0, x1) of `out` are as sharp as the pattern: in focus.
void ExpectSharp(const LibraryImage& out, int x0, int x1) {
    LibraryImage pattern;
    pattern.ispec = OIIO::ImageSpec(x1, 16, 1, OIIO::TypeDesc::FLOAT);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < x1; ++x) pattern.px.push_back(Pattern(x, y, 0));
    EXPECT_GT(Sharpness(out, x0, x1), 0.95 * Sharpness(pattern, x0, x1)) << "columns " << x0 << " to " << x1;
}
void ExpectBlurred(const LibraryImage& out, int x0, int x1) {
    EXPECT_LT(Sharpness(out, x0, x1), 0.1) << "columns " << x0 << " to " << x1;  // the pattern's is 0.37
}

// Depth by bands of `band` columns: band i at depths[i].
std::function<float(int, int, int)> Bands(std::vector<float> depths, int band) {
    return [=](int x, int, int) { return depths[size_t(std::min(x / band, int(depths.size()) - 1))]; };
}

// Colour channels from the pattern and the last channel as depth in bands.
Made Layered(const std::string& depth_name, std::vector<float> depths, int band) {
    Made m;
    m.width = band * int(depths.size());
    m.channels = {"R", "G", "B", "A", depth_name};
    auto depth = Bands(depths, band);
    m.value = [=](int x, int y, int c) { return c == 4 ? depth(x, y, c) : c == 3 ? 1.f : Pattern(x, y, c); };
    return m;
}

const std::vector<std::string> kFocus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "6"};

std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more = kFocus) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// ---------------------------------------------------------------- depth

TEST_F(CliTest, DepthChannelOfTheInputByItsUsualNames) {
    for (const char* name : {"Z", "depth.Z", "Depth.Z", "depth.V"}) {
        SCOPED_TRACE(name);
        Write(P("in.exr"), Layered(name, {10, 100}, 24));
        const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const LibraryImage out = ReadWithLibrary(P("out.exr"));
        ASSERT_EQ(out.ispec.width, 48);
        ExpectSharp(out, 4, 20);    // depth 10: in focus
        ExpectBlurred(out, 30, 44);  // depth 100
    }
}

TEST_F(CliTest, DepthFromAChosenChannelOrASeparateFile) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::function<void()> make;
        int channels = 3;
    };
    auto colour = [&](const std::string& path) {
        Made m;
        m.width = 48;
        m.channels = {"R", "G", "B"};
        m.type = OIIO::TypeDesc::UINT8;
        m.value = Pattern;
        Write(path, m);
    };
    const Case cases[] = {
        {"a named channel among several (every channel of the input kept)",
         {"--depth-channel", "scene.depth"},
         [&] {
             Made m = Layered("scene.depth", {10, 100}, 24);
             m.channels.push_back("Z");  // a decoy with the usual name, all far
             auto inner = m.value;
             m.value = [=](int x, int y, int c) { return c == 5 ? 100.f : inner(x, y, c); };
             Write(P("in.exr"), m);
         },
         6},
        {"a one-channel float file",
         {"--depth", P("depth.exr")},
         [&] {
             colour(P("in.exr"));
             Write(P("depth.exr"), Made{48, 16, {"Y"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 24)});
         }},
        {"an 8-bit map with near as white, mapped to 0..100",
         {"--depth", P("depth.png"), "--depth-range", "0,100", "--depth-invert"},
         [&] {
             colour(P("in.exr"));
             Write(P("depth.png"), Made{48, 16, {"Y"}, OIIO::TypeDesc::UINT8, Bands({0.9f, 0.0f}, 24)});
         }},
        {"a smaller depth file, resampled",
         {"--depth", P("depth.exr"), "--resample-depth"},
         [&] {
             colour(P("in.exr"));
             Write(P("depth.exr"), Made{12, 4, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 6)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.exr")});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P("out.exr"));
        EXPECT_EQ(out.ispec.nchannels, c.channels);  // alpha when the input has it
        ExpectSharp(out, 4, 20);
        ExpectBlurred(out, 30, 44);
        fs::remove(P("out.exr"));
    }
}

// A command asked to defocus does not report success on an untouched copy:
// no depth anywhere is one line naming the file and its layers, and no
// output. (The effect inside a host passes such a layer through; probe shows it.)
TEST_F(CliTest, LayerWithoutDepthIsRefusedWithItsLayers) {
    Made m;
    m.value = Pattern;
    Write(P("in.exr"), m);
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "defocara: " + P("in.exr") +
                         ": no depth channel (layers: R,G,B,A); --depth-channel names one, --depth-range and "
                         "--depth-invert map a normalised one\n");
    EXPECT_FALSE(fs::exists(P("out.exr")));
}

// One NaN would spread through the blur into every pixel it reaches: a
// float frame's non-finite colour samples become 0 and are counted, unless
// the user keeps them.
TEST_F(CliTest, NonFiniteColourIsClearedAndCounted) {
    Made m = Layered("Z", {10, 100}, 24);
    const auto base = m.value;
    m.value = [=](int x, int y, int c) {
        if (x != 36 || y != 8 || c > 2) return base(x, y, c);
        return c == 0 ? NAN : c == 1 ? INFINITY : -INFINITY;
    };
    Write(P("in.exr"), m);
    auto non_finite = [](const LibraryImage& r) { return std::count_if(r.px.begin(), r.px.end(), [](float v) { return !std::isfinite(v); }); };
    RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("in.exr") +
                         ": 3 colour samples were not finite, set to 0 (--keep-nonfinite passes them on)\n");
    EXPECT_EQ(non_finite(ReadWithLibrary(P("out.exr"))), 0);
    r = Run(Args({"render", P("in.exr"), P("out.exr"), "--keep-nonfinite"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GT(non_finite(ReadWithLibrary(P("out.exr"))), 3);  // spread by the blur
}

// ---------------------------------------------------------------- bit depths

// 8-bit files written to 8-bit files take the 8-bit path, anything else the
// float path; the 8-bit path shows in values quantised to 1/255.
TEST_F(CliTest, BitDepthChoosesThePath) {
    struct Case {
        const char* in;
        OIIO::TypeDesc type;
        std::vector<std::string> force;
        const char* out;
        OIIO::TypeDesc out_type;
        bool quantised;
    };
    const Case cases[] = {
        {"in.png", OIIO::TypeDesc::UINT8, {}, "out.png", OIIO::TypeDesc::UINT8, true},
        {"in.exr", OIIO::TypeDesc::FLOAT, {}, "out.exr", OIIO::TypeDesc::FLOAT, false},
        {"in.exr", OIIO::TypeDesc::HALF, {}, "out.exr", OIIO::TypeDesc::HALF, false},
        {"in.exr", OIIO::TypeDesc::FLOAT, {"--bits", "8"}, "out.exr", OIIO::TypeDesc::FLOAT, true},
        {"in.png", OIIO::TypeDesc::UINT8, {"--bits", "32"}, "out.tif", OIIO::TypeDesc::UINT8, false},
        // An 8-bit file written to a wider one takes the float path.
        {"in.png", OIIO::TypeDesc::UINT8, {}, "out.exr", OIIO::TypeDesc::HALF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + (c.force.empty() ? "" : c.force[1]) + " -> " + c.out);
        Made m;
        m.width = 48;
        m.type = c.type;
        // Soft values, not multiples of 1/255 in float; depth in a separate file.
        m.value = [](int x, int y, int ch) { return ch == 3 ? 1.f : 0.2f + 0.011f * float((x + 3 * y + ch) % 50); };
        Write(P(c.in), m);
        Write(P("depth.exr"), Made{48, 16, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 24)});
        std::vector<std::string> args = Args({"render", P(c.in), P(c.out), "--depth", P("depth.exr")});
        args.insert(args.end(), c.force.begin(), c.force.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P(c.out));
        EXPECT_EQ(out.ispec.format, c.out_type);
        int off_grid = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 48; ++x) {
                const float v = out.at(x, y, 0) * 255.f;
                off_grid += std::fabs(v - std::round(v)) > 0.02f;
            }
        if (c.quantised || c.out_type == OIIO::TypeDesc::UINT8)
            EXPECT_EQ(off_grid, 0);
        else
            EXPECT_GT(off_grid, 48 * 16 / 2);
        for (const char* f : {c.in, c.out}) fs::remove(P(f));
    }
}

TEST_F(CliTest, ReducedScaleRendersASmallerFrame) {
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    // At full size every channel passes through; a smaller frame holds the colour only.
    for (const auto& [scale, w, h, channels] :
         {std::tuple{"1", 48, 16, 5}, {"1/2", 24, 8, 4}, {"1/4", 12, 4, 4}}) {
        SCOPED_TRACE(scale);
        const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr"), "--scale", scale}));
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P("out.exr"));
        EXPECT_EQ(out.ispec.width, w);
        EXPECT_EQ(out.ispec.height, h);
        EXPECT_EQ(out.ispec.nchannels, channels);  // alpha kept
    }
}

// ---------------------------------------------------------------- sequences

// A focus pull over three frames: each frame's in-focus band is the one at
// the interpolated focal plane.
TEST_F(CliTest, KeyframedFocalPlaneMovesTheSharpBand) {
    for (int f = 1; f <= 3; ++f) Write(P("in." + std::to_string(1000 + f).substr(1) + ".exr"), Layered("Z", {10, 20, 30}, 24));
    for (const char* pattern : {"#", "%04d"}) {
        SCOPED_TRACE(pattern);
        const RunResult r = Run({"render", P(std::string("in.") + (pattern[0] == '#' ? "@@@" : "%03d") + ".exr"),
                                 P(std::string("out.") + pattern + ".exr"), "--focal-plane", "1:10,3:30",
                                 "--thickness", "2", "--max-radius", "6"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("3 frames"), std::string::npos) << r.err;
        for (int f = 1; f <= 3; ++f) {
            SCOPED_TRACE(f);
            const LibraryImage out = ReadWithLibrary(P("out.000" + std::to_string(f) + ".exr"));
            for (int band = 0; band < 3; ++band) {
                if (band == f - 1)
                    ExpectSharp(out, band * 24 + 6, band * 24 + 18);
                else
                    ExpectBlurred(out, band * 24 + 6, band * 24 + 18);
            }
        }
        for (int f = 1; f <= 3; ++f) fs::remove(P("out.000" + std::to_string(f) + ".exr"));
    }
}

TEST_F(CliTest, FramesOptionPicksTheRange) {
    for (int f = 1; f <= 4; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const RunResult r = Run(Args({"render", P("in.#.exr"), P("out.#.exr"), "--frames", "2-3", "--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(P("out.0001.exr")));
    EXPECT_TRUE(fs::exists(P("out.0002.exr")));
    EXPECT_TRUE(fs::exists(P("out.0003.exr")));
    EXPECT_FALSE(fs::exists(P("out.0004.exr")));
}

// Every spelling of a frame pattern finds the same frames (# is four
// digits, as oiiotool reads it), and --frames takes steps and lists.
TEST_F(CliTest, PatternsAndRangesAsTheFieldWritesThem) {
    for (int f = 1; f <= 5; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    struct Case {
        const char* in;
        const char* out;
        const char* frames;  // "" : those on disk
        std::vector<int> written;
    };
    const Case cases[] = {
        {"in.#.exr", "out.#.exr", "", {1, 2, 3, 4, 5}},
        {"in.@@@@.exr", "out.@@@@.exr", "1-5x2", {1, 3, 5}},
        {"in.%04d.exr", "out.%04d.exr", "2,4", {2, 4}},
        {"in.$F4.exr", "out.$F4.exr", "1-2,5", {1, 2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<std::string> args = Args({"render", P(c.in), P(c.out), "-q"});
        if (*c.frames) args.insert(args.end(), {"--frames", c.frames});
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<int> written;
        for (int f = 1; f <= 5; ++f)
            if (fs::remove(P("out.000" + std::to_string(f) + ".exr"))) written.push_back(f);
        EXPECT_EQ(written, c.written);
    }
}

// Frames found on disk with holes render with one warning naming the
// holes; with --frames a missing frame is an error before any work. A
// negative frame is found too.
TEST_F(CliTest, HolesInASequenceOnDiskAreNamedOnce) {
    for (const char* f : {"in.-001.exr", "in.0001.exr", "in.0002.exr", "in.0004.exr", "in.0005.exr", "in.0009.exr"})
        Write(P(f), Layered("Z", {10, 100}, 24));
    const RunResult r = Run(Args({"render", P("in.#.exr"), P("out.#.exr"), "-q"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("in.#.exr") +
                         ": frames 0,3,6-8 are not on disk (5 of -1-9): the 6 there are rendered (with --frames a "
                         "missing frame is an error)\n");
    for (const char* f : {"out.-001.exr", "out.0001.exr", "out.0009.exr"}) EXPECT_TRUE(fs::exists(P(f))) << f;
    EXPECT_FALSE(fs::exists(P("out.0003.exr")));
    const RunResult named = Run(Args({"render", P("in.#.exr"), P("named.#.exr"), "--frames", "1-5"}));
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "defocara: " + P("in.0003.exr") + ": no such file\n");
}

// -v and -q, before the subcommand or after it; both is a usage error.
// -v tells each frame's time, the frames in flight, the layout and the
// colour spaces; off a terminal every frame line has a time stamp, and a
// farm manager's line says how far the run is.
TEST_F(CliTest, VerboseAndQuietBeforeOrAfterTheSubcommand) {
    for (int f = 1; f <= 4; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const std::vector<std::string> render = {"render", P("in.#.exr"), P("out.#.exr"), "--threads", "1",
                                             "--focal-plane", "10", "--thickness", "1", "--max-radius", "6"};
    auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
        before.insert(before.end(), render.begin(), render.end());
        before.insert(before.end(), after.begin(), after.end());
        return Run(before);
    };
    for (const RunResult& quiet : {with({"-q"}, {}), with({}, {"-q"}), with({}, {"--quiet"})}) {
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "");
    }
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} frame \d of 4: )");
    for (const RunResult& verbose : {with({"-v"}, {}), with({}, {"--verbose"})}) {
        ASSERT_EQ(verbose.status, 0) << verbose.err;
        std::vector<std::string> lines;
        std::istringstream in(verbose.err);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 9u) << verbose.err;
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(std::regex_search(lines[size_t(2 * i)], stamped)) << lines[size_t(2 * i)];
            EXPECT_NE(lines[size_t(2 * i)].find(" s, 1 in flight) colour R,G,B,A, depth " + P("in.000")),
                      std::string::npos)
                << lines[size_t(2 * i)];
            EXPECT_NE(lines[size_t(2 * i)].find("; linear (float OpenEXR, by convention), rendered in linear light, written linear"), std::string::npos);
            EXPECT_EQ(lines[size_t(2 * i + 1)], "PROGRESS: " + std::to_string(25 * (i + 1)) + "%");
        }
        EXPECT_EQ(lines[8].rfind("4 frames in ", 0), 0u) << lines[8];
    }
    const RunResult plain = with({}, {});
    EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 9) << plain.err;
    EXPECT_EQ(plain.err.find("in flight"), std::string::npos) << plain.err;
    const RunResult both = with({"-v"}, {"-q"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, "defocara: -q: and -v ask for opposites: give one\n");
}

// An option whose value is checked while the line is parsed (--max-memory)
// fails as any bad value does: one line, status 2 (it had aborted).
TEST_F(CliTest, OptionsCheckedWhileParsingFailAsUsage) {
    for (const std::string command : {"render", "probe"})
        for (const std::string value : {"0", "1k", "huge", "-5G", "NaN", "", "16E", "18446744073709551615"}) {
            SCOPED_TRACE(command + " --max-memory '" + value + "'");
            std::vector<std::string> args = {command, P("in.exr")};
            args.push_back(command == "render" ? P("out.exr") : "--at=1,1");
            args.insert(args.end(), {"--max-memory", value});
            const RunResult r = Run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "defocara: --max-memory: \"" + value + "\" is not a size such as 512M or 8G\n");
        }
}

// A range of millions of frames over a short shot fails at once, naming
// the first frame that is missing (each frame's name was looked at first).
TEST_F(CliTest, AHugeRangeNamesItsFirstMissingFrameAtOnce) {
    for (int f = 1; f <= 3; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Run(Args({"render", P("in.#.exr"), P("out.#.exr"), "--frames", "1-20000000"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, LinearBound(std::chrono::seconds(20)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "defocara: " + P("in.0004.exr") + ": no such file\n");
    EXPECT_FALSE(fs::exists(P("out.0001.exr")));
}

// Frames the effect cannot blur (a side of 4 pixels or fewer: its pyramid
// has no level) come out unblurred, and the run says so once.
TEST_F(CliTest, AFrameTooSmallToBlurIsSaidOnce) {
    for (const auto& [w, h] : {std::pair{57, 1}, {131, 4}, {3, 47}}) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(size);
        Made m;
        m.width = w;
        m.height = h;
        m.channels = {"R", "G", "B", "A", "Z"};
        m.value = [](int x, int y, int c) { return c == 4 ? 100.f : c == 3 ? 1.f : Pattern(x, y, c); };
        for (int f = 1; f <= 2; ++f) Write(P("in." + std::to_string(f) + ".exr"), m);
        const RunResult r = Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "-q"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "defocara: warning: " + P("in.1.exr") + ": a frame of " + size +
                             " pixels is too small to blur (the effect needs more than 4 pixels a side): it comes out "
                             "unblurred\n");
        // The input sampled at its own pixels: the same to within a float's rounding of the mix.
        const LibraryImage out = ReadWithLibrary(P("out.2.exr")), in = ReadWithLibrary(P("in.2.exr"));
        ASSERT_EQ(out.px.size(), in.px.size());
        for (size_t i = 0; i < in.px.size(); ++i) ASSERT_NEAR(out.px[i], in.px[i], 1e-4) << i;
        // Radius 0, the effect's default: said once, as the output is the input.
        const RunResult still = Run({"render", P("in.1.exr"), P("still.exr")});
        EXPECT_EQ(still.err, "defocara: warning: the maximum radius is 0 at every frame (the effect's default; "
                             "--max-radius sets it): nothing was blurred, the output is the input\n");
    }
}

// A run in another PID namespace (a container on the same host, a farm
// node in one) starting in the same output folder leaves the frames in
// flight alone: liveness is the writer's lock, not its PID.
TEST_F(CliTest, ARunInAnotherPidNamespaceLeavesFramesInFlightAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "unshare --pid needs root";
    if (dcli::RunProgram({"unshare", "--pid", "--fork", "true"}).status != 0) GTEST_SKIP() << "no PID namespaces here";
    ASSERT_EQ(Run({"demo", P("seq.@@.exr"), "--scene-only", "--size", "640,360", "--frames", "1-40", "-q"}).status, 0);
    ASSERT_EQ(Run({"demo", P("one.exr"), "--scene-only", "--size", "32,32"}).status, 0);
    fs::create_directories(P("out"));
    Child shot({DEFOCARA_CLI_PATH, "render", P("seq.@@.exr"), P("out/o.@@.exr"), "--max-radius", "30", "--focal-plane",
                "50", "--threads", "3", "-q"},
               {.stderr_file = P("shot.err")});
    ASSERT_TRUE(shot.started());
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(dcli::RunProgram({"unshare", "--pid", "--fork", DEFOCARA_CLI_PATH, "render", P("one.exr"),
                                    P("out/x.exr"), "-q"})
                      .status,
                  0);
    const ChildEnd end = shot.Wait();
    EXPECT_TRUE(end.exited && end.status == 0) << Slurp(P("shot.err"));
    for (int f = 1; f <= 40; ++f) EXPECT_TRUE(fs::exists(P("out/o." + std::string(f < 10 ? "0" : "") + std::to_string(f) + ".exr"))) << f;
}

// ---------------------------------------------------------------- a scheduler's task

// The same frame gives the same bytes however the shot is cut into chunks,
// on however many threads, and whenever it is written: no time stamp.
TEST_F(CliTest, ChunksGiveTheBytesOfOneRun) {
    ASSERT_EQ(Run({"demo", P("scene.@@.exr"), "--scene-only", "--size", "64,36", "--frames", "1-6", "-q"}).status, 0);
    const std::vector<std::string> focus = {"--focal-plane", "1:4,6:9", "--max-radius", "5", "--thickness", "1"};
    for (const char* ext : {"exr", "tif"}) {
        SCOPED_TRACE(ext);
        const std::string whole = P(std::string("whole.@@.") + ext), part = P(std::string("part.@@.") + ext);
        ASSERT_EQ(Run(Args({"render", P("scene.@@.exr"), whole, "--frames", "1-6", "-q"}, focus)).status, 0);
        for (const char* chunk : {"1-2", "3-5", "6"})
            ASSERT_EQ(Run(Args({"render", P("scene.@@.exr"), part, "--frames", chunk, "--threads", "1", "-q"}, focus))
                          .status,
                      0);
        for (int f = 1; f <= 6; ++f) {
            const std::string n = "0" + std::to_string(f) + "." + ext;
            EXPECT_EQ(Slurp(P("whole." + n)), Slurp(P("part." + n))) << n;
        }
        EXPECT_EQ(ReadWithLibrary(P(std::string("whole.01.") + ext)).ispec.find_attribute("DateTime"), nullptr);
    }
}

// A frame that fails is one line on standard error, also when quiet; the
// chunk's other frames are rendered and the status says it failed. Run
// again with --skip-existing, only the missing frames are rendered.
TEST_F(CliTest, FailedFramesAreOneLineEachAndSkipExistingFinishesTheRest) {
    for (int f = 1; f <= 5; ++f) Write(P("in." + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const std::string good = Slurp(P("in.2.exr"));
    std::ofstream(P("in.2.exr"), std::ios::binary) << good.substr(0, good.size() / 2);
    const std::string four = Slurp(P("in.4.exr"));
    std::ofstream(P("in.4.exr")) << "this is not a picture\n";
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet);
        for (int f = 1; f <= 5; ++f) fs::remove(P("out." + std::to_string(f) + ".exr"));
        const RunResult r =
            Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "--frames", "1-5", quiet ? "-q" : "--threads=2"}));
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> failures;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("defocara: ", 0) == 0) failures.push_back(line);
        ASSERT_EQ(failures.size(), 2u) << r.err;
        std::sort(failures.begin(), failures.end());
        EXPECT_EQ(failures[0].rfind("defocara: frame 2: " + P("in.2.exr") + ": ", 0), 0u) << r.err;
        EXPECT_EQ(failures[1].rfind("defocara: frame 4: " + P("in.4.exr") + ": not an image file", 0), 0u) << r.err;
        if (!quiet) {
            // Not a terminal: plain lines, nothing rewritten in place.
            EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("frame 3 of 5: " + P("out.")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("3 frames in "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(", 2 failed\n"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        }
        for (int f : {1, 3, 5}) EXPECT_TRUE(fs::exists(P("out." + std::to_string(f) + ".exr"))) << f;
        for (int f : {2, 4}) EXPECT_FALSE(fs::exists(P("out." + std::to_string(f) + ".exr"))) << f;
    }

    // A frame missing from the range is found before any frame is read.
    fs::remove(P("in.4.exr"));
    const RunResult missing = Run(Args({"render", P("in.@.exr"), P("miss.@.exr"), "--frames", "1-5"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "defocara: " + P("in.4.exr") + ": no such file\n");
    for (int f = 1; f <= 5; ++f) EXPECT_FALSE(fs::exists(P("miss." + std::to_string(f) + ".exr"))) << f;

    std::ofstream(P("in.2.exr"), std::ios::binary) << good;
    std::ofstream(P("in.4.exr"), std::ios::binary) << four;
    struct stat before[6];
    for (int f : {1, 3, 5}) ASSERT_EQ(stat(P("out." + std::to_string(f) + ".exr").c_str(), &before[f]), 0);
    const RunResult again = Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "--frames", "1-5", "--skip-existing"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.rfind("3 of 5 frames already rendered, skipped\n", 0), 0u) << again.err;
    EXPECT_NE(again.err.find("2 frames in "), std::string::npos) << again.err;
    for (int f : {1, 3, 5}) {  // the very files of the first run, not written again
        struct stat now;
        ASSERT_EQ(stat(P("out." + std::to_string(f) + ".exr").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, before[f].st_ino) << f;
        EXPECT_EQ(now.st_mtim.tv_nsec, before[f].st_mtim.tv_nsec) << f;
    }
    const RunResult done = Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "--frames", "1-5", "--skip-existing", "-q"}));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(ReadWithLibrary(P("out.2.exr")).ispec.width, 48);
}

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

// ---------------------------------------------------------------- failures

// Each bad input: one line naming the file and the problem, the status,
// no output, and the inputs as they were.
TEST_F(CliTest, BadInputsFailClearly) {
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    Write(P("uv.exr"), Made{48, 16, {"U", "V"}, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 1.f; }});
    Write(P("small.exr"), Made{8, 8, {"Z"}, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 1.f; }});
    Made png;
    png.type = OIIO::TypeDesc::UINT8;
    png.value = Pattern;
    Write(P("in.png"), png);
    std::ofstream(P("text.png")) << "this is not a picture\n";
    for (const char* f : {"in.exr", "in.png"}) {
        const std::string bytes = Slurp(P(f));
        std::ofstream(P(std::string("cut.") + fs::path(f).extension().string().substr(1)), std::ios::binary)
            << bytes.substr(0, bytes.size() * 2 / 3);
    }
    fs::create_directories(P("sub"));
    ASSERT_EQ(mkfifo(P("fifo.exr").c_str(), 0600), 0);
    Write(P("narrow.exr"), Layered("Z", {10}, 3));
    fs::create_hard_link(P("in.exr"), P("link.exr"));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the line on stderr
        std::string output;   // must not exist afterwards
    };
    const std::string in = P("in.exr"), out = P("out.exr");
    const Case cases[] = {
        {{"render", P("missing.exr"), out}, 1, P("missing.exr") + ": no such file", out},
        {{"render", P("sub"), out}, 1, P("sub") + ": is a folder, not an image", out},
        {{"render", P("text.png"), out}, 1, P("text.png") + ": not an image file", out},
        {{"render", P("cut.exr"), out}, 1, P("cut.exr") + ": truncated or damaged image data", out},
        {{"render", P("cut.png"), out}, 1, P("cut.png") + ": truncated or damaged image data", out},
        {{"render", in, out, "--depth-channel", "depth.Q"},
         1, in + ": no channel \"depth.Q\" (channels: R, G, B, A, Z)", out},
        {{"render", in, out, "--depth", P("uv.exr")}, 1, P("uv.exr") + ": no depth channel (channels: U, V)", out},
        {{"render", in, out, "--depth", P("small.exr")}, 1,
         P("small.exr") + ": depth is 8x8 but the image is 48x16 (--resample-depth resamples it)", out},
        {{"render", in, out, "--depth", P("missing-depth.exr")}, 1, P("missing-depth.exr") + ": no such file", out},
        // A depth picture decodes beside the colour; a broken colour is still the one named.
        {{"render", in, out, "--depth", P("text.png")}, 1, P("text.png") + ": not an image file", out},
        {{"render", P("cut.png"), out, "--depth", P("text.png")}, 1,
         P("cut.png") + ": truncated or damaged image data", out},
        {{"render", in, out, "--max-radius", "1x"}, 2, "--max-radius: \"1x\" is not a number", out},
        {{"render", in, out, "--focal-plane", "nan"}, 2, "--focal-plane: \"nan\" is not a number", out},
        {{"render", in, out, "--focal-plane", "1:5,x"}, 2,
         "--focal-plane: \"x\" in \"1:5,x\" is not FRAME:VALUE", out},
        {{"render", in, out, "--thickness", "1:5,2:"}, 2,
         "--thickness: \"2:\" in \"1:5,2:\" is not FRAME:VALUE", out},
        {{"render", in, out, "--bias", "1:50,9:200"}, 2, "--bias: 200 is outside 0 to 100", out},
        {{"render", in, out, "--depth-range", "0"}, 2, "--depth-range: \"0\" is not two numbers X,Y", out},
        {{"render", in, in}, 1, in + ": the output would overwrite an input", in + ".never"},
        {{"render", in, P("sub/../in.exr")}, 1, P("sub/../in.exr") + ": the output would overwrite an input",
         in + ".never"},
        {{"render", in, out, "--depth", P("small.exr"), "--resample-depth", "--module", P("none.so")}, 1,
         P("none.so") + ": no such module", out},
        {{"render", in, P("nowhere/out.exr")}, 1,
         P("nowhere/out.exr") + ": folder " + P("nowhere") + " does not exist", P("nowhere/out.exr")},
        {{"render", in, P("text.png/out.exr")}, 1, P("text.png/out.exr") + ": " + P("text.png") + " is not a folder",
         P("text.png/out.exr")},
        {{"render", in, P("text.png/sub/out.exr")}, 1,
         P("text.png/sub/out.exr") + ": folder " + P("text.png/sub") + " is under a file, not a folder",
         P("text.png/sub/out.exr")},
        {{"render", P("cut.exr"), out}, 1, P("cut.exr") + ": truncated or damaged image data (", out},
        {{"render", in, "/proc/defocara-out.exr"}, 1, "/proc/defocara-out.exr: ", "/proc/defocara-out.exr"},
        {{"render", in, P("out.xyz")}, 2, P("out.xyz") + ": cannot write this kind of file", P("out.xyz")},
        {{"render", P("in.####.exr"), out}, 2, "a sequence needs a frame pattern", out},
        {{"render", P("in.####.exr"), P("out.####.exr")}, 1, P("in.####.exr") + ": no frames on disk", out},
        {{"render", in, out, "--frames", "1-3"}, 2, "--frames: INPUT and OUTPUT need a frame pattern", out},
        {{"render", in}, 2, "OUTPUT is required", out},
        {{"render", in, out, "--scale", "1/3"}, 2, "--scale", out},
        {{"render", in, out, "--bits", "16"}, 2, "--bits", out},
        {{"probe", in, "--at", "1;2"}, 2, "--at: \"1;2\" is not two whole numbers X,Y", out},
        {{"frobnicate"}, 2, "subcommand", out},
        {{}, 2, "A subcommand is required", out},
        // Values the host cannot take, or that mean nothing.
        {{"render", in, out, "--focal-plane", ""}, 2, "--focal-plane: \"\" is not a number", out},
        {{"render", in, out, "--focal-plane", "1:5,1:6"}, 2, "--focal-plane: frame 1 has two keyframes", out},
        {{"render", in, out, "--focal-plane", "21474837:5"}, 2,
         "--focal-plane: frame 21474837 is beyond the host's time range (-21474836 to 21474836)", out},
        {{"render", P("in.####.exr"), P("out.####.exr"), "--frames", "1-999999999"}, 2,
         "--frames: frame 999999999 is beyond the host's time range", out},
        {{"render", in, out, "--depth-range", "5,1"}, 2, "--depth-range: NEAR must be less than FAR", out},
        {{"render", in, out, "--depth-range", "2,2"}, 2, "--depth-range: NEAR must be less than FAR", out},
        {{"render", in, out, "--depth-range", "inf,3"}, 2, "--depth-range: \"inf,3\" is not two numbers", out},
        // Files that are not images to read or outputs to replace, found before any work.
        {{"render", P("fifo.exr"), out}, 1, P("fifo.exr") + ": is not a regular file", out},
        {{"render", "/dev/zero", out}, 1, "/dev/zero: is not a regular file", out},
        {{"render", in, P("fifo.exr")}, 1, P("fifo.exr") + ": exists and is not a regular file", out},
        {{"render", in, "/dev/null"}, 1, "/dev/null: exists and is not a regular file", out},
        {{"render", in, P("link.exr")}, 1, P("link.exr") + ": the output would overwrite an input", out},
        // An empty value (an unset shell variable) is never taken for "not given".
        {{"render", in, ""}, 2, "OUTPUT: an empty value", out},
        {{"render", "", out}, 2, "INPUT: an empty value", out},
        {{"render", P("in.####.exr"), P("out.####.exr"), "--frames", ""}, 2, "--frames: an empty value", out},
        {{"render", in, out, "--layer", ""}, 2, "--layer: an empty value", out},
        {{"render", in, out, "--view", ""}, 2, "--view: an empty value", out},
        {{"render", in, out, "--depth-channel", ""}, 2, "--depth-channel: an empty value", out},
        {{"render", in, out, "--module", ""}, 2, "--module: an empty value", out},
        {{"probe", "", "--at", "1,1"}, 2, "INPUT: an empty value", out},
        {{"render", in, out, "--empty-far"}, 2, "--empty-far: goes with --layered", out},
        {{"render", in, out, "--layered", "--bits", "8"}, 2, "--layered: works on the float path", out},
        {{"render", in, out, "--layered", "--scale", "1/2"}, 2, "--layered: renders at full scale", out},
        {{"render", in, P("out.png"), "--output-colorspace", "bogus"}, 2,
         "--output-colorspace: no conversion from colour space \"linear\" to \"bogus\"", P("out.png")},
        {{"render", in, out, "--module", P("sub")}, 1, P("sub") + ": is not a module file", out},
        {{"render", P("narrow.exr"), out, "--scale", "1/4", "--max-radius", "2"}, 1,
         P("narrow.exr") + ": at --scale 1/4 the frame is 0x4 pixels: nothing to render", out},
        {{"render", P("missing\nname.exr"), out}, 1, "\"" + P("missing\\nname.exr") + "\": no such file", out},
    };
    const std::vector<std::string> before = Listing();
    std::vector<std::string> contents;
    for (const std::string& f : before) contents.push_back(fs::is_regular_file(dir / f) ? Slurp(dir / f) : "");
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind("defocara: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(c.output));
        EXPECT_EQ(Listing(), before);  // no temporary left behind
        for (size_t i = 0; i < before.size(); ++i)
            if (fs::is_regular_file(dir / before[i])) { EXPECT_EQ(Slurp(dir / before[i]), contents[i]) << before[i]; }
    }
}

TEST_F(CliTest, RenderRefusesAFileThatIsNoModule) {
    std::ofstream(P("fake.so")) << "not a module";
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    const RunResult r = Run({"render", P("in.exr"), P("out.exr"), "--module", P("fake.so")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("defocara: " + P("fake.so") + ": cannot load the module", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(P("out.exr")));
}

// The image library lives in a module of its own, opened only for the kinds
// the command has no codec for: without it PNG, TIFF and the effect still
// work, and a JPEG or BMP gives one line naming the file and the module.
TEST_F(CliTest, FormatsWithoutTheImageLibraryModule) {
    const fs::path bin = fs::path(DEFOCARA_CLI_PATH).parent_path();
    fs::copy_file(DEFOCARA_CLI_PATH, P("defocara"));
    fs::permissions(P("defocara"), fs::perms::owner_all);
    Made png;
    png.type = OIIO::TypeDesc::UINT8;
    png.value = Pattern;
    Write(P("in.png"), png);
    Write(P("in.bmp"), png);
    Write(P("depth.exr"), Made{32, 16, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 16)});
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), P("defocara"));
        args.insert(args.end(), {"--module", (bin / "libdefocara.so").string(), "--depth", P("depth.exr")});
        const RunResult r = dcli::RunProgram(args);
        return std::make_pair(r.status, r.err);
    };
    EXPECT_EQ(run(Args({"render", P("in.png"), P("out.tif")})).first, 0);
    EXPECT_EQ(ReadWithLibrary(P("out.tif")).ispec.width, 32);
    for (const auto& [in, out] : {std::pair{P("in.bmp"), P("out.png")}, std::pair{P("in.png"), P("out.jpg")}}) {
        const auto [status, err] = run(Args({"render", in, out}));
        EXPECT_EQ(status, 1);
        const std::string subject = in == P("in.bmp") ? in : out;
        EXPECT_EQ(err.rfind("defocara: " + subject + ": needs the image library plug-in", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_FALSE(fs::exists(P("out.jpg")));
    // With it, beside the command as installed, they are read and written.
    EXPECT_EQ(Run(Args({"render", P("in.bmp"), P("out.jpg"), "--depth", P("depth.exr")})).status, 0);
    EXPECT_EQ(ReadWithLibrary(P("out.jpg")).ispec.width, 32);
}

// A format without alpha (Radiance HDR, JPEG) gets the colour alone and
// one line saying so; a kind of file nothing writes lists what does,
// the image library's formats among them.
TEST_F(CliTest, OutputsTakeWhatTheirFormatHolds) {
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    for (const char* out : {"out.hdr", "out.jpg"}) {
        SCOPED_TRACE(out);
        const RunResult r = Run(Args({"render", P("in.exr"), P(out)}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "defocara: warning: " + P(out) + ": this format holds no alpha: written as RGB, the alpha dropped\n");
        const LibraryImage back = ReadWithLibrary(P(out));
        EXPECT_EQ(back.ispec.nchannels, 3);
        if (back.ispec.format != OIIO::TypeDesc::UINT8) ExpectSharp(back, 4, 20);  // linear light, not JPEG's blocks
    }
    const RunResult unknown = Run(Args({"render", P("in.exr"), P("out.xyz")}));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.rfind("defocara: " + P("out.xyz") + ": cannot write this kind of file (it writes .exr .png .tif .tiff ", 0), 0u)
        << unknown.err;
    for (const char* ext : {" .jpg", " .dpx", " .hdr", " .tga"}) EXPECT_NE(unknown.err.find(ext), std::string::npos) << ext;
}

// Installed, the command finds the effect and the image library's plug-in
// in lib/defocara/ beside its bin/ folder; --module still names another
// effect; with neither beside it nor there, it names where it looked first.
TEST_F(CliTest, InstalledLayoutFindsItsModulesInLibDefocara) {
    const fs::path built = fs::path(DEFOCARA_CLI_PATH).parent_path();
    fs::create_directories(dir / "prefix" / "bin");
    fs::create_directories(dir / "prefix" / "lib" / "defocara");
    fs::create_directories(dir / "alone");
    const std::string installed = P("prefix/bin/defocara"), alone = P("alone/defocara");
    fs::copy_file(DEFOCARA_CLI_PATH, installed);
    fs::copy_file(DEFOCARA_CLI_PATH, alone);
    for (const char* module : {"libdefocara.so", "libdefocara-imagelib.so"})
        fs::copy_file(built / module, dir / "prefix" / "lib" / "defocara" / module);
    Made png;
    png.type = OIIO::TypeDesc::UINT8;
    png.value = Pattern;
    Write(P("in.bmp"), png);
    Write(P("depth.exr"), Made{32, 16, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 16)});
    auto run = [](const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return dcli::RunProgram(args);
    };

    const RunResult about = run(installed, {"about"});
    ASSERT_EQ(about.status, 0) << about.err;
    EXPECT_NE(about.out.find("Defocara v1.6"), std::string::npos) << about.out;
    const RunResult render = run(installed, Args({"render", P("in.bmp"), P("out.jpg"), "--depth", P("depth.exr")}));
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_EQ(ReadWithLibrary(P("out.jpg")).ispec.width, 32);

    std::ofstream(P("fake.so")) << "not a module";
    const RunResult other = run(installed, {"about", "--module", P("fake.so")});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err.rfind("defocara: " + P("fake.so") + ": cannot load the module", 0), 0u) << other.err;
    const RunResult missing = run(alone, {"about"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "defocara: " + P("alone/libdefocara.so") + ": no such module\n");
}

// An existing output is replaced by a rename: another name for the old file
// still holds the old bytes, the output holds the new image, and nothing
// else is left in the folder.
TEST_F(CliTest, ExistingOutputIsReplacedAtomically) {
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    std::ofstream(P("out.exr")) << "old";
    fs::create_hard_link(P("out.exr"), P("old-link"));
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(P("old-link")), "old");
    EXPECT_EQ(ReadWithLibrary(P("out.exr")).ispec.width, 48);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"in.exr", "old-link", "out.exr"}));
}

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
