// Colour through the command: display formats from linear input in sRGB,
// 8-bit inputs kept in their encoding, an sRGB picture as linear light in
// OpenEXR, an input's own space and OpenColorIO's configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// ---------------------------------------------------------------- colour

// A linear frame with soft values over the whole range, opaque.
void WriteLinear(const std::string& path) {
    PartMade p;
    p.data = Rect(0, 0, 47, 15);
    p.channels = {{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::FLOAT}, {"Z", Imf::FLOAT}};
    p.value = [](const std::string& n, int x, int y) {
        if (n == "A") return 1.f;
        if (n == "Z") return x < 24 ? 10.f : 100.f;
        return 0.002f + 0.02f * float((x + 3 * y + ColourIndex(n) * 7) % 50);
    };
    WriteParts(path, p.data, {p});
}

// An OpenColorIO configuration of our own: its space "root2" is the square
// root of linear light, the view "rooted" of its display "screen" shows it,
// and its look "half" halves the light first.
void WriteRootConfig(const std::string& path) {
    std::ofstream(path) << R"(ocio_profile_version: 1
search_path: ""
strictparsing: true
roles: {scene_linear: lin, default: lin}
displays:
  screen:
    - !<View> {name: rooted, colorspace: root2}
active_displays: []
active_views: []
looks:
  - !<Look>
    name: half
    process_space: lin
    transform: !<MatrixTransform> {matrix: [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1]}
colorspaces:
  - !<ColorSpace> {name: lin, family: "", bitdepth: 32f, isdata: false, allocation: uniform}
  - !<ColorSpace>
    name: root2
    family: ""
    bitdepth: 32f
    isdata: false
    allocation: uniform
    from_reference: !<ExponentTransform> {value: [0.5, 0.5, 0.5, 1]}
)";
}

// A display format from linear input gets the sRGB curve (the image
// library's own conversion) and says so; 8 bits unless asked for 16;
// `--output-colorspace linear` keeps the values.
TEST_F(CliTest, DisplayFormatsFromLinearInputAreSrgb) {
    WriteLinear(P("in.exr"));
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("render.exr")})).status, 0);
    OIIO::ImageBuf linear(P("render.exr"));
    OIIO::ImageBuf rgb = OIIO::ImageBufAlgo::channels(linear, 4, {0, 1, 2, 3});
    std::vector<float> expected(48 * 16 * 4), kept(48 * 16 * 4);
    ASSERT_TRUE(rgb.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, kept.data()));
    // The sRGB curve in double precision (the image library's own, in
    // float, is within half an 8-bit step of it: tests/cli/codecs/test_srgb).
    for (size_t i = 0; i < kept.size(); ++i) {
        const double v = std::clamp(double(kept[i]), 0.0, 1.0);
        expected[i] = i % 4 == 3 ? kept[i] : float(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    }
    WriteRootConfig(P("config.ocio"));
    std::vector<float> rooted = kept;
    for (size_t i = 0; i < rooted.size(); ++i)
        if (i % 4 != 3) rooted[i] = std::sqrt(std::max(0.f, rooted[i]));
    struct Case {
        std::vector<std::string> extra;
        OIIO::TypeDesc type;
        const std::vector<float>* values;
        const char* colorspace;
    };
    const Case cases[] = {
        {{}, OIIO::TypeDesc::UINT8, &expected, "sRGB"},
        {{"--output-bits", "16"}, OIIO::TypeDesc::UINT16, &expected, "sRGB"},
        {{"--output-colorspace", "linear"}, OIIO::TypeDesc::UINT8, &kept, nullptr},
        {{"--ocio", P("config.ocio"), "--output-colorspace", "root2"}, OIIO::TypeDesc::UINT8, &rooted, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[0]);
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.png")});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // depth is no layer a PNG misses
        const LibraryImage out = ReadWithLibrary(P("out.png"));
        EXPECT_EQ(out.ispec.format, c.type);
        if (c.colorspace) { EXPECT_EQ(out.ispec.get_string_attribute("oiio:ColorSpace"), c.colorspace); }
        const float step = c.type == OIIO::TypeDesc::UINT8 ? 1.f / 255 : 1.f / 65535;
        ASSERT_EQ(out.px.size(), c.values->size());
        for (size_t i = 0; i < out.px.size(); ++i)
            ASSERT_NEAR(out.px[i], std::clamp((*c.values)[i], 0.f, 1.f), step * 0.51f) << i;
    }
    const RunResult unknown =
        Run({"render", P("in.exr"), P("never.png"), "--ocio", P("config.ocio"), "--output-colorspace", "nope"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "defocara: " + P("config.ocio") + ": no colour space \"nope\"\n");
    EXPECT_FALSE(fs::exists(P("never.png")));
}

// 8-bit pictures keep their own encoding through the 8-bit path: all in
// focus, the output is the input.
TEST_F(CliTest, EightBitInputsKeepTheirEncoding) {
    WriteEightBit(P("in.png"), P("z.exr"), 10.f);
    const RunResult r = Run(Args({"render", P("in.png"), P("out.png"), "--depth", P("z.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadWithLibrary(P("out.png")).px, ReadWithLibrary(P("in.png")).px);
}

// A picture written with the image library: `nch` channels of `type`,
// value(x, y, c), and what else the test sets in its header.
void WriteFlat(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type,
               const std::function<float(int, int, int)>& value,
               const std::function<void(OIIO::ImageSpec&)>& more = {}) {
    OIIO::ImageSpec ispec(w, h, nch, type);
    if (nch == 4) ispec.alpha_channel = 3;
    if (more) more(ispec);
    WriteWithLibrary(path, ispec, value);
}

// One depth for every pixel, far beyond a focal plane of 1.
void WriteFar(const std::string& path, int w, int h) {
    WriteFlat(path, w, h, 1, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 100.f; });
}

// An sRGB picture (a PNG of 8 or 16 bits that says nothing of its colour:
// sRGB by convention; with alpha too) written to OpenEXR is linear light:
// what oiiotool's --colorconvert sRGB linear makes of it (the image
// library's own conversion, colour divided by alpha first), to within half
// a half float's step and the library's own rounding of the curve.
TEST_F(CliTest, AnSrgbPictureWrittenToExrIsLinearLight) {
    const std::pair<OIIO::TypeDesc, int> kinds[] = {{OIIO::TypeDesc::UINT8, 3}, {OIIO::TypeDesc::UINT16, 3},
                                                    {OIIO::TypeDesc::UINT8, 4}};
    for (const auto& [type, nch] : kinds) {
        const std::string kind = std::string(type.c_str()) + "x" + std::to_string(nch);
        SCOPED_TRACE(kind);
        // A name of its own each: the image library caches what it read by name.
        const std::string in_png = P(kind + ".png");
        // Every 8-bit code, alpha from empty to full.
        WriteFlat(in_png, 256, 8, nch, type, [nch](int x, int y, int c) {
            const float alpha = nch == 4 ? float(y) / 7.f : 1.f;  // colour given associated with it
            return c == 3 ? alpha : alpha * float((x + 40 * c) % 256) / 255.f;
        });
        WriteFar(P("z.exr"), 256, 8);
        const RunResult r = Run({"render", in_png, P("out.exr"), "--depth", P("z.exr"), "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const OIIO::ImageBuf in(in_png);
        OIIO::ImageBuf theirs(OIIO::ImageSpec(256, 8, nch, OIIO::TypeDesc::FLOAT));  // not in the file's integers
        ASSERT_TRUE(OIIO::ImageBufAlgo::colorconvert(theirs, in, "sRGB", "linear"));
        const LibraryImage ours = ReadWithLibrary(P("out.exr"));
        ASSERT_EQ(ours.ispec.nchannels, nch);
        EXPECT_EQ(ours.ispec.format, OIIO::TypeDesc::HALF);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 256; ++x)
                for (int c = 0; c < nch; ++c) {
                    const float want = theirs.getchannel(x, y, 0, c), got = ours.at(x, y, c);
                    // A half's step at the value (subnormals' below 2^-14).
                    const float step = std::ldexp(1.f, std::ilogb(std::max(std::fabs(want), 6.103515625e-05f)) - 10);
                    ASSERT_NEAR(got, want, 0.5f * step + 2e-6f + 1e-5f * want) << x << "," << y << " channel " << c;
                }
    }
    // The issue's own pixel: sRGB 0.243 is linear 0.048.
    WriteFlat(P("grey.png"), 8, 8, 3, OIIO::TypeDesc::UINT8, [](int, int, int) { return 62.f / 255.f; });
    WriteFar(P("z8.exr"), 8, 8);
    ASSERT_EQ(Run({"render", P("grey.png"), P("grey.exr"), "--depth", P("z8.exr"), "-q"}).status, 0);
    EXPECT_NEAR(ReadWithLibrary(P("grey.exr")).at(4, 4, 0), 0.048f, 5e-4f);
}

// A fine black and white checker blurred away is the mean of its light:
// linear 0.5, which sRGB shows as 0.735. The 8-bit path on an 8-bit file
// written to an 8-bit one blurs the codes as they are (0.502), as the
// host's 8-bit path does; --bits 32, or any wider output, blurs light.
TEST_F(CliTest, ACheckerBlursToTheMeanOfItsLight) {
    WriteFlat(P("checker.png"), 64, 64, 3, OIIO::TypeDesc::UINT8, [](int x, int y, int) { return float((x + y) % 2); });
    WriteFar(P("z.exr"), 64, 64);
    struct Case {
        const char* out;
        std::vector<std::string> extra;
        float mean;
    };
    const Case cases[] = {
        {"out.png", {"--bits", "32"}, 0.7354f},
        {"out.png", {}, 0.502f},
        {"out.tif", {"--output-bits", "16"}, 0.7354f},
        {"out.exr", {}, 0.5f},
        {"out.exr", {"--bits", "8"}, 0.2158f},  // the codes' mean, then written as light
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.out) + (c.extra.empty() ? "" : " " + c.extra[0]));
        std::vector<std::string> args = {"render", P("checker.png"), P(c.out), "--depth", P("z.exr"), "--focal-plane",
                                         "1", "--thickness", "1", "--max-radius", "60", "-q"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const LibraryImage out = ReadWithLibrary(P(c.out));
        double sum = 0;
        for (int y = 16; y < 48; ++y)
            for (int x = 16; x < 48; ++x) sum += out.at(x, y, 0);
        EXPECT_NEAR(sum / (32 * 32), c.mean, 3e-3);
        fs::remove(P(c.out));
    }
}

// What a file says of its space wins over the convention, and
// --input-colorspace over both: a 16-bit PNG tagged linear (gAMA 1) is read
// as the values it holds; an OpenEXR file tagged sRGB is linearised.
TEST_F(CliTest, AnInputsOwnSpaceIsTaken) {
    const float v = 0.5f;
    WriteFlat(P("tagged.png"), 8, 8, 3, OIIO::TypeDesc::UINT16, [v](int, int, int) { return v; },
              [](OIIO::ImageSpec& s) { s.attribute("oiio:ColorSpace", "linear"); });
    WriteFlat(P("plain.png"), 8, 8, 3, OIIO::TypeDesc::UINT16, [v](int, int, int) { return v; });
    PartMade srgb;
    srgb.data = Rect(0, 0, 7, 7);
    srgb.channels = {{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}};
    srgb.value = [v](const std::string&, int, int) { return v; };
    WriteParts(P("plain.exr"), srgb.data, {srgb});
    {
        Imf::Header h(8, 8);
        h.insert("oiio:ColorSpace", Imf::StringAttribute("sRGB"));
        for (const char* c : {"R", "G", "B"}) h.channels().insert(c, Imf::Channel(Imf::FLOAT));
        Imf::OutputFile out(P("srgb.exr").c_str(), h);
        std::vector<float> px(64, v);
        Imf::FrameBuffer fb;
        for (const char* c : {"R", "G", "B"}) fb.insert(c, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data()), 4, 32));
        out.setFrameBuffer(fb);
        out.writePixels(8);
    }
    WriteFar(P("z.exr"), 8, 8);
    const float linear = float(std::pow((v + 0.055) / 1.055, 2.4));
    struct Case {
        const char* in;
        std::vector<std::string> extra;
        float value;
    };
    const Case cases[] = {
        {"tagged.png", {}, v},  {"plain.png", {}, linear}, {"plain.png", {"--input-colorspace", "linear"}, v},
        {"plain.exr", {}, v},   {"srgb.exr", {}, linear},  {"plain.exr", {"--input-colorspace", "sRGB"}, linear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + (c.extra.empty() ? "" : " " + c.extra[1]));
        std::vector<std::string> args = {"render", P(c.in), P("out.exr"), "--depth", P("z.exr"), "-q", "--only-color"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(ReadWithLibrary(P("out.exr")).at(3, 3, 0), c.value, 1e-3);
    }
    // -v tells what said so: the chromaticities name the primaries of linear light.
    const RunResult told = Run({"render", P("plain.exr"), P("out.exr"), "--depth", P("z.exr"), "-v"});
    EXPECT_NE(told.err.find("; linear (OpenEXR, its chromaticities: ACES AP1 primaries), rendered in linear light"),
              std::string::npos)
        << told.err;
    // Written in linear light, the output no longer says sRGB.
    for (const char* only : {"--only-color", "--keep-nonfinite"}) {
        ASSERT_EQ(Run({"render", P("srgb.exr"), P("out.exr"), "--depth", P("z.exr"), "-q", only}).status, 0);
        const Imf::InputFile out(P("out.exr").c_str());
        EXPECT_TRUE(out.header().find("oiio:ColorSpace") == out.header().end()) << only;
    }
}

// The same output by the words of the user's colour configuration: $OCIO
// when no --ocio is given, as every OpenColorIO tool takes it, for a
// space's name and for a display's view; one that does not load is named.
TEST_F(CliTest, OcioTheEnvironmentNamesIsTheConfiguration) {
    WriteLinear(P("in.exr"));
    WriteRootConfig(P("config.ocio"));
    auto run = [&](std::vector<std::string> args, const std::string& ocio) {
        args.insert(args.begin(), DEFOCARA_CLI_PATH);
        Child child(args, {.env = {"OCIO=" + ocio}, .stdout_file = P("out.txt"), .stderr_file = P("err.txt")});
        const ChildEnd end = child.Wait();
        return RunResult{end.exited ? end.status : -1, Slurp(P("out.txt")), Slurp(P("err.txt"))};
    };
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("linear.exr"), "-q"})).status, 0);
    const LibraryImage linear = ReadWithLibrary(P("linear.exr"));
    using Words = std::vector<std::string>;
    for (const Words& asked : {Words{"--output-colorspace", "root2"}, Words{"--ocio-display", "screen", "--ocio-view", "rooted"},
                               Words{"--ocio-display", "screen", "--ocio-view", "rooted", "--ocio-look", "half"}}) {
        SCOPED_TRACE(asked.back());
        const float look = asked.back() == "half" ? 0.5f : 1.f;
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.png"), "--output-bits", "16"});
        args.insert(args.end(), asked.begin(), asked.end());
        std::vector<std::string> verbose = args;
        verbose.insert(verbose.begin() + 1, "-v");  // before the subcommand; kFocus's -q after it is another
        verbose.erase(std::find(verbose.begin(), verbose.end(), "-q"));
        const RunResult r = run(verbose, P("config.ocio"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("OpenColorIO configuration $OCIO " + P("config.ocio")), std::string::npos) << r.err;
        const LibraryImage out = ReadWithLibrary(P("out.png"));
        for (int x = 0; x < 48; x += 5)
            EXPECT_NEAR(out.at(x, 8, 1), std::sqrt(std::clamp(look * linear.at(x, 8, 1), 0.f, 1.f)), 1.f / 65535 * 0.51f + 1e-5f) << x;
        // Without the configuration the names mean nothing.
        const RunResult bare = Run(args);
        EXPECT_EQ(bare.status, asked[0] == "--ocio-display" ? 1 : 2) << bare.err;
    }
    for (const auto& [asked, message] :
         {std::pair{Words{"--ocio-display", "tv", "--ocio-view", "rooted"}, "no display \"tv\" (displays: screen)"},
          std::pair{Words{"--ocio-display", "screen", "--ocio-view", "raw"},
                    "display \"screen\" has no view \"raw\" (views: rooted)"},
          std::pair{Words{"--ocio-display", "screen", "--ocio-view", "rooted", "--ocio-look", "nope"},
                    "no look \"nope\" (looks: half)"}}) {
        std::vector<std::string> args = Args({"render", P("in.exr"), P("never.png")});
        args.insert(args.end(), asked.begin(), asked.end());
        const RunResult r = run(args, P("config.ocio"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "defocara: " + P("config.ocio") + ": " + message + " ($OCIO)\n");
    }
    const RunResult missing = run(Args({"render", P("in.exr"), P("never.png"), "--output-colorspace", "root2"}),
                                  P("missing.ocio"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(P("missing.ocio") + ": not a colour configuration"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("($OCIO)"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(P("never.png")));
    // Nothing asks for it: a configuration that does not load is not read.
    const RunResult unused = run(Args({"render", P("in.exr"), P("fine.png"), "-q"}), P("missing.ocio"));
    EXPECT_EQ(unused.status, 0) << unused.err;
}

// What the colour library complains of in a configuration it still reads
// (it would print it as its own lines) is the command's warning, one line.
TEST_F(CliTest, TheColourLibrarysComplaintsAreTheCommandsWarnings) {
    WriteLinear(P("in.exr"));
    std::ofstream(P("odd.ocio")) << "ocio_profile_version: 1\nroles: {scene_linear: lin, default: lin}\n"
                                    "frobnicate: 3\ncolorspaces:\n  - !<ColorSpace> {name: lin}\n"
                                    "  - !<ColorSpace> {name: out}\n";
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.png"), "--output-colorspace", "out", "--ocio",
                                  P("odd.ocio")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: OpenColorIO: Unknown key in profile: 'frobnicate'.\n");
}

// A configuration and every file it names are read only as regular files
// within the memory limit: the library reads a pipe until its writer comes
// (for ever), /dev/zero until memory runs out (a run is killed after 10 s),
// and a LUT of any size. A LUT that is a regular file within the limit
// converts as before.
TEST_F(CliTest, ColourConfigurationsAndTheirFilesAreRegularFilesWithinTheLimit) {
    WriteLinear(P("in.exr"));
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(P("lut.pipe").c_str(), 0600), 0);
    std::ofstream(P("big.cube")) << "LUT_1D_SIZE 2\n" << std::string(2 << 20, ' ') << "\n0 0 0\n1 1 1\n";
    std::ofstream(P("halve.cube")) << "LUT_1D_SIZE 2\n0 0 0\n0.5 0.5 0.5\n";
    // A configuration whose space "lut" is the file `lut`, along its search path.
    auto config = [&](const std::string& name, const std::string& lut) {
        std::ofstream(P(name)) << "ocio_profile_version: 1\nsearch_path: \"" << dir.string()
                               << "\"\nroles: {scene_linear: lin, default: lin}\ndisplays:\n"
                                  "  screen:\n    - !<View> {name: v, colorspace: lut}\ncolorspaces:\n"
                                  "  - !<ColorSpace> {name: lin, bitdepth: 32f}\n"
                                  "  - !<ColorSpace>\n    name: lut\n    bitdepth: 32f\n"
                                  "    from_reference: !<GroupTransform>\n      children:\n"
                                  "        - !<FileTransform> {src: "
                               << lut << ", interpolation: linear}\n";
        return P(name);
    };
    auto run = [&](const std::vector<std::string>& extra, const std::string& ocio) {
        std::vector<std::string> args = {"timeout", "-s", "KILL", "10", DEFOCARA_CLI_PATH, "render", P("in.exr"), P("never.png"),
                                         "--output-colorspace", "lut", "--max-memory", "1M"};
        args.insert(args.end(), kFocus.begin(), kFocus.end());
        args.insert(args.end(), extra.begin(), extra.end());
        Child child(args, {.env = {"OCIO=" + ocio}, .stdout_file = P("out.txt"), .stderr_file = P("err.txt")});
        const ChildEnd end = child.Wait();
        return std::pair{RunResult{end.exited ? end.status : -1, Slurp(P("out.txt")), Slurp(P("err.txt"))},
                         end.max_rss_kib};
    };
    {
        std::ofstream many(P("many.ocio"));
        many << "ocio_profile_version: 1\nroles: {scene_linear: lin, default: lin}\ncolorspaces:\n";
        for (int i = 0; i < 20000; ++i) many << "  - !<ColorSpace> {name: cs" << i << "}\n";
        many << "  - !<ColorSpace> {name: lin}\n  - !<ColorSpace> {name: lut}\n";
    }
    const std::string zero = config("zero.ocio", "/dev/zero"), pipe = config("pipe.ocio", "lut.pipe"),
                      big = config("big.ocio", "big.cube");
    const std::string regular = " is not a regular file (a device or a pipe is never read)";
    const struct {
        std::vector<std::string> extra;
        std::string ocio, message;
    } cases[] = {
        {{"--ocio", P("pipe")}, "", P("pipe") + ":" + regular},
        {{}, P("pipe"), P("pipe") + ":" + regular + " ($OCIO)"},
        {{"--ocio", "/dev/zero"}, "", "/dev/zero:" + regular},
        {{"--ocio", dir.string()}, "", dir.string() + ":" + regular},
        {{"--ocio", zero}, "", zero + ": /dev/zero" + regular},
        {{}, zero, zero + ": /dev/zero" + regular + " ($OCIO)"},
        {{"--ocio", pipe}, "", pipe + ": " + P("lut.pipe") + regular},
        {{"--ocio", pipe, "--ocio-display", "screen", "--ocio-view", "v"}, "", pipe + ": " + P("lut.pipe") + regular},
        // Read by the library, it takes minutes.
        {{"--ocio", P("many.ocio")}, "", P("many.ocio") + ": holds 20002 colour spaces, more than the 5000 read "
                                          "(the library's time grows as their square)"},
        {{"--ocio", big}, "", big + ": " + P("big.cube") + " holds 2.0 MB, more than the 1.0 MB allowed (--max-memory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto [r, rss] = run(c.extra, c.ocio);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "defocara: " + c.message + "\n");
        EXPECT_LT(rss, 512 * 1024);
        EXPECT_FALSE(fs::exists(P("never.png")));
    }
    const auto [halved, rss] = run({"--ocio", config("halve.ocio", "halve.cube")}, "");
    ASSERT_EQ(halved.status, 0) << halved.err;
    fs::rename(P("never.png"), P("halved.png"));
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("linear.exr"), "-q"})).status, 0);
    const LibraryImage linear = ReadWithLibrary(P("linear.exr")), out = ReadWithLibrary(P("halved.png"));
    for (int x = 0; x < 48; x += 5) EXPECT_NEAR(out.at(x, 8, 1), 0.5f * std::clamp(linear.at(x, 8, 1), 0.f, 1.f), 0.51f / 255) << x;
}

}  // namespace
