// `render --lens` end to end: the command run as a subprocess on small files
// made here, its outputs read back with the image library.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/library_image.h"

namespace fs = std::filesystem;
using namespace testing_kv;

namespace {

// The frame's size enters the expected numbers too: kW scales kLaw, and the size appears as 160x96
// in an expected message below.
constexpr int kW = 160, kH = 96;
constexpr float kPoint = 400.f;  // an HDR point on the wall
// The point stands 60 px right of the card's edge at x 60, on the middle row. A disc of 35.7 px
// around it covers about x 84 to 156 and y 12 to 84, so it stays inside the frame and clear of the
// card.
constexpr int kPx = 120, kPy = 48;

// f/0.14 at 100 mm over a 36 mm sensor and 160 px: 158.7 px * m; focus at 4.
const std::vector<std::string> kCamera = {"--lens", "--fstop", "0.14", "--focal-length", "100", "--focus-distance", "4"};
// f^2 / (2N) * (W / sensor) in metres, with 2N = 0.28. These numbers repeat those in kCamera, so
// the two must change together.
constexpr double kLaw = 0.1 * 0.1 / 0.28 * kW / 0.036;

// A grey card in focus on the left (depth 4), a dark wall at 40 behind,
// one bright pixel on the wall; R, G, B, A and Z, float.
void WriteScene(const std::string& path, std::function<void(OIIO::ImageSpec&)> more = {}) {
    OIIO::ImageSpec spec(kW, kH, 5, OIIO::TypeDesc::FLOAT);
    spec.channelnames = {"R", "G", "B", "A", "Z"};
    spec.alpha_channel = 3;
    spec.z_channel = 4;
    // The hook runs once the channels are laid out and before the file is written, so what a
    // caller adds, such as attributes, lands in the header.
    if (more) more(spec);
    // Depth and alpha are answered first, so the point's 400 goes to R, G and B alone. The card is
    // a checker of 3 px squares, 0.4 at (0, 0) and 0.5 at (3, 0): detail that a blur would change.
    WriteWithLibrary(path, spec, [](int x, int y, int c) {
        const bool card = x < 60;
        if (c == 4) return card ? 4.f : 40.f;
        if (c == 3) return 1.f;
        if (!card && x == kPx && y == kPy) return kPoint;
        return card ? 0.4f + 0.1f * float((x / 3 + y / 3) % 2) : 0.02f;
    });
}

// A list passed as the second argument replaces kCamera whole; nothing is merged.
std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more = kCamera) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Binary mode keeps the bytes as they are on disk. A file that doesn't open reads as an empty
// string, and two of those compare equal, so callers assert the runs' status first.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CliTest, LensAPointBecomesADiscOfTheLawsRadiusAndTheCardStaysSharp) {
    WriteScene(P("in.exr"));
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const LibraryImage in = ReadWithLibrary(P("in.exr")), out = ReadWithLibrary(P("out.exr"));
    ASSERT_EQ(out.ispec.width, kW);
    // The wall's 1/4 - 1/40 is 0.225, times 158.7. Spread over that disc's area of about 4007 px,
    // the point's 400 leaves a flat of about 0.1.
    const double coc = kLaw * (0.25 - 1.0 / 40);  // 35.7 px
    // The disc: flat at the point's light over its area, beside the card.
    const double flat = kPoint / (std::numbers::pi * coc * coc);
    // The offsets stay inside the 35.7 px radius, and the wall's own 0.02 adds to the disc's
    // light.
    for (int dx : {-20, 0, 20, 30})
        EXPECT_NEAR(out.at(kPx + dx, kPy, 0), flat + 0.02, 0.03 * flat) << dx;
    // The same level 30 px up, at row 18: the disc reaches as far vertically as it does sideways.
    EXPECT_NEAR(out.at(kPx, kPy - 30, 0), flat + 0.02, 0.03 * flat);
    // The card's face in front of it as it was, to the bit.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < 55; ++x)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(out.at(x, y, c), in.at(x, y, c)) << x << "," << y;
}

// An option wins over the file's attribute, the attribute over the default: the file says 2.8,
// --fstop says 1.4, and 1.4 must be reported.
TEST_F(CliTest, LensSaysWhereEachValueCameFromAndThatItIsNotTheEffect) {
    WriteScene(P("in.exr"), [](OIIO::ImageSpec& s) {
        s.attribute("aperture", 2.8f);
        s.attribute("effectiveFocalLength", 85.f);
        s.attribute("focus", 3.5f);
    });
    // kCamera is left out because its focal length and focus distance would take the place of the
    // attributes under test.
    const RunResult r = Run({"render", P("in.exr"), P("out.exr"), "--lens", "--fstop", "1.4", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* said : {"lens (the command's own renderer, not the effect)", "f/1.4 (--fstop)",
                             "85 mm (the file's effectiveFocalLength attribute)", "sensor 36 mm (default)",
                             "focus 3.5 m (the file's focus attribute)", "depth in m (default)"})
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
}

TEST_F(CliTest, LensBadValuesAreUsageErrorsNamingTheOption) {
    WriteScene(P("in.exr"));
    // An all-black aperture picture, and a CoC map of another size.
    WriteWithLibrary(P("black.png"), OIIO::ImageSpec(8, 8, 3, OIIO::TypeDesc::UINT8), [](int, int, int) { return 0.f; });
    WriteWithLibrary(P("small.exr"), OIIO::ImageSpec(8, 8, 1, OIIO::TypeDesc::FLOAT), [](int, int, int) { return 3.f; });
    const std::string in = P("in.exr"), out = P("out.exr");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Sound values for the other two lens settings, so a case built with them is wrong only in
    // what it adds.
    const std::vector<std::string> rest = {"--focal-length", "100", "--focus-distance", "4"};
    auto lens = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = {"render", in, out, "--lens"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), rest.begin(), rest.end());
        return lens(extra);
    };
    // The key list 1:2,5:0 has a good first key, so the refusal must come from a later one. Zero
    // and negatives are read and then refused for their range, while nan and inf are refused as no
    // number.
    const Case cases[] = {
        {with({"--fstop", "0"}), "--fstop: 0 is not above 0"},
        {with({"--fstop", "-2"}), "--fstop: -2 is not above 0"},
        {with({"--fstop", "nan"}), "--fstop: \"nan\" is not a number"},
        {with({"--fstop", "1:2,5:0"}), "--fstop: 0 is not above 0"},
        {lens({"--fstop", "2", "--focal-length", "0", "--focus-distance", "4"}), "--focal-length: 0 is not above 0"},
        {lens({"--fstop", "2", "--focal-length", "-35", "--focus-distance", "4"}), "--focal-length: -35 is not above 0"},
        {lens({"--fstop", "2", "--focal-length", "inf", "--focus-distance", "4"}), "--focal-length: \"inf\" is not a number"},
        {lens({"--fstop", "2", "--focus-distance", "4"}), "--focal-length: the lens needs the focal length"},
        {lens({"--fstop", "2", "--focal-length", "50"}), "--focus-distance: the lens needs the distance in focus"},
        {with({"--fstop", "2", "--aperture", P("black.png")}), "--aperture: the aperture image is all black"},
        {with({"--fstop", "2", "--aperture", "blades:2"}), "--aperture: \"blades:2\" is not blades:N"},
        {with({"--fstop", "2", "--aperture", "blades:6,0,2"}), "--aperture: the roundness \"2\""},
        {with({"--fstop", "2", "--squeeze", "0"}), "--squeeze: 0 is not above 0"},
        {with({"--fstop", "2", "--depth-unit", "yd"}), "--depth-unit: \"yd\" is none of m, cm, mm, km, in, ft"},
        {with({"--fstop", "2", "--bloom", "0.9"}), "--bloom: \"0.9\" is not THRESHOLD,GAIN"},
        {lens({"--coc-map", P("small.exr")}), "--coc-map: " + P("small.exr") + " is 8x8, the frame 160x96"},
        {lens({"--coc-map", P("small.exr"), "--coc-channel", "Z"}), "--coc-map: and --coc-channel both give the CoC"},
        {with({"--fstop", "2", "--layered"}), "--layered: and --lens are two renderers"},
        {with({"--fstop", "2", "--focal-plane", "4"}), "--focal-plane: is the effect's"},
        {with({"--fstop", "2", "--scale", "1/2"}), "--lens: renders at full scale"},
        {{"render", in, out, "--fstop", "2"}, "--fstop: goes with --lens"},
        {{"render", in, out, "--aperture", "blades:6"}, "--aperture: goes with --lens"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 2);
        // A substring search: the text must begin with the program's name and the option at fault,
        // but more may follow it.
        EXPECT_NE(r.err.find("defocara: " + c.message), std::string::npos) << r.err;
        // The cases share one output path, so a file left by one would fail the later ones as
        // well.
        EXPECT_FALSE(fs::exists(out));
    }
}

// Whole files are compared, header included, so nothing that differs between the runs, such as the
// output's name or the thread count, may be written into them.
TEST_F(CliTest, LensTheSameBytesOnOneThreadOrEvery) {
    WriteScene(P("in.exr"));
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("one.exr"), "--threads", "1", "--aperture", "blades:5,10"})).status, 0);
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("all.exr"), "--threads", "0", "--aperture", "blades:5,10"})).status, 0);
    EXPECT_EQ(Slurp(P("one.exr")), Slurp(P("all.exr")));
}

TEST_F(CliTest, LensKeyframesAndAFrameRenderedAloneAsInTheRun) {
    for (const char* f : {"in.0001.exr", "in.0002.exr", "in.0003.exr"}) WriteScene(P(f));
    const std::vector<std::string> keyed = {"--lens", "--fstop", "1:0.14,3:0.56", "--focal-length", "100",
                                            "--focus-distance", "4", "-q"};
    ASSERT_EQ(Run(Args({"render", P("in.#.exr"), P("out.#.exr")}, keyed)).status, 0);
    // Frame 2 lies between the keys at 1 and 3. Rendered alone it must take its f-stop from its
    // frame number, not from its place in the run.
    ASSERT_EQ(Run(Args({"render", P("in.#.exr"), P("alone.#.exr"), "--frames", "2"}, keyed)).status, 0);
    EXPECT_EQ(Slurp(P("out.0002.exr")), Slurp(P("alone.0002.exr")));
    // The f-stop closes from 0.14 to 0.56: the point's disc shrinks to a
    // quarter of its radius, sixteen times as bright.
    const LibraryImage first = ReadWithLibrary(P("out.0001.exr")), last = ReadWithLibrary(P("out.0003.exr"));
    // The radius goes as 1/N, from 35.7 px down to 8.9, and the light per pixel as its inverse
    // square. The wall's 0.02 is taken off first, as it doesn't change with the f-stop.
    EXPECT_NEAR((last.at(kPx, kPy, 0) - 0.02) / (first.at(kPx, kPy, 0) - 0.02), 16.0, 0.8);
}

TEST_F(CliTest, LensACocMapGivesEachPixelsRadius) {
    WriteScene(P("in.exr"));
    WriteWithLibrary(P("coc.exr"), OIIO::ImageSpec(kW, kH, 1, OIIO::TypeDesc::FLOAT),
                     [](int x, int, int) { return x < 60 ? 0.f : 10.f; });
    // No f-stop, focal length or focus is given: the map alone supplies the radii.
    const RunResult r = Run({"render", P("in.exr"), P("out.exr"), "--lens", "--coc-map", P("coc.exr")});
    ASSERT_EQ(r.status, 0) << r.err;
    const LibraryImage out = ReadWithLibrary(P("out.exr"));
    // The map's radius of 10 px squared is the 100 here, which gives a flat of about 1.27.
    const double flat = kPoint / (std::numbers::pi * 100.0);
    EXPECT_NEAR(out.at(kPx + 7, kPy, 0), flat + 0.02, 0.03 * flat);
    // 12 px out is past the 10 px radius, so little more than the wall's 0.02 may remain.
    EXPECT_LT(out.at(kPx + 12, kPy, 0), 0.05);
    // Normalized: 0..1 of --max-radius.
    WriteWithLibrary(P("unit.exr"), OIIO::ImageSpec(kW, kH, 1, OIIO::TypeDesc::FLOAT),
                     [](int x, int, int) { return x < 60 ? 0.f : 0.5f; });
    // 0.5 of a maximum of 20 is 10 px, the radius coc.exr gives directly, so both runs must write
    // the same bytes.
    ASSERT_EQ(Run({"render", P("in.exr"), P("unit_out.exr"), "--lens", "--coc-map", P("unit.exr"), "--coc-normalized",
                   "--max-radius", "20", "--threads", "1"})
                  .status,
              0);
    ASSERT_EQ(Run({"render", P("in.exr"), P("px_out.exr"), "--lens", "--coc-map", P("coc.exr"), "--threads", "1"}).status, 0);
    EXPECT_EQ(Slurp(P("unit_out.exr")), Slurp(P("px_out.exr")));
}

}  // namespace
