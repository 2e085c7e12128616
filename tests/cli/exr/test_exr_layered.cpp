// --layered on every layout the plain pass renders (the layouts of the
// other files here), within the memory limit, on deep files' samples, and
// what it says when it blurs in another space than the plain pass.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

// A part whose colour has a depth of an unusual name beside decoys that
// end in Z: only the depth the render takes is padded as infinitely far.
void WriteNamedDepth(const std::string& path, const std::string& depth) {
    PartMade p;
    p.data = kData;
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF},
                  {depth, Imf::FLOAT}, {"N.Z", Imf::HALF}, {"velocity.Z", Imf::FLOAT}, {"Mist.Z", Imf::FLOAT},
                  {"id.Z", Imf::UINT}};
    p.value = [depth](const std::string& n, int x, int y) {
        if (n == depth) return x < 29 ? 10.f : 100.f;
        if (n == "id.Z") return float(x * 100 + y);
        if (n.size() > 2 && n.compare(n.size() - 2, 2, ".Z") == 0) return 0.5f + 0.01f * float(x);
        return StereoValue("right", n, x, y);
    };
    WriteParts(path, kDisplay, {p});
}

// Every layout the plain pass renders, the layered pass renders: the same
// parts and channels, each rendered part's data window grown by the blur's
// reach within its display window (a deep part's and a display format's
// as the plain pass writes them), and every channel no view rendered as it
// was inside the input's window and padded outside it: the depth the render
// took infinitely far, everything else 0 in its own type.
TEST_F(CliTest, LayeredRendersEveryLayoutThePlainPassRenders) {
    const Box blender_display = Rect(-6, -3, 53, 18);
    struct Layout {
        const char* name;
        std::function<void(const std::string&)> write;
        std::vector<std::string> args;
        std::set<std::string> depths;  // the depths the render takes
        bool deep = false;             // has no room (and the library reads it as no flat part)
    };
    const Layout layouts[] = {
        {"Blender multilayer", [&](const std::string& f) { WriteParts(f, blender_display, {Blender()}); }, {},
         {"ViewLayer.Depth.Z"}},
        {"views in one part", WriteStereoSinglePart, {}, {"Z", "left.Z"}},
        {"views in one part, one rendered", WriteStereoSinglePart, {"--view", "left"}, {"left.Z"}},
        {"views in parts", WriteStereoMultiPart, {}, {}},
        {"views in parts, colour only", WriteStereoMultiPart, {"--only-color"}, {}},
        {"tiles, integer channels, a mask part", WriteTiledWithIdsAndMask, {}, {"Z"}},
        {"channels of mixed types", WriteMixedTypes, {}, {"Z"}},
        {"depth in a part of its own", WriteDepthPart, {}, {}},
        {"depth named z", [](const std::string& f) { WriteNamedDepth(f, "z"); }, {}, {"z"}},
        {"depth named Pz", [](const std::string& f) { WriteNamedDepth(f, "Pz"); }, {}, {"Pz"}},
        {"depth named WorldDepth.R", [](const std::string& f) { WriteNamedDepth(f, "WorldDepth.R"); }, {},
         {"WorldDepth.R"}},
        {"depth picked by name, Z beside it", [](const std::string& f) { WriteNamedDepth(f, "Z"); },
         {"--depth-channel", "velocity.Z"}, {"velocity.Z"}},
        {"deep scanlines", [](const std::string& f) { WriteDeep(f, false); }, {}, {}, true},
        {"deep tiles", [](const std::string& f) { WriteDeep(f, true); }, {}, {}, true},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        l.write(P("in.exr"));
        const RunResult plain = Run(Args(Args({"render", P("in.exr"), P("plain.exr")}, l.args)));
        ASSERT_EQ(plain.status, 0) << plain.err;
        const RunResult r = Run(Args(Args({"render", P("in.exr"), P("layered.exr"), "--layered"}, l.args)));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto in = l.deep ? std::vector<PartBack>{} : ReadParts(P("in.exr"));
        const auto p = ReadParts(P("plain.exr")), out = ReadParts(P("layered.exr"));
        ASSERT_EQ(out.size(), p.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(p[i].header.hasName() ? p[i].header.name() : "part " + std::to_string(i));
            const Box& was = p[i].header.dataWindow();
            const Box& now = out[i].header.dataWindow();
            const Box& display = p[i].header.displayWindow();
            EXPECT_EQ(out[i].header.displayWindow(), display);
            EXPECT_EQ(out[i].header.type(), p[i].header.type());
            std::vector<std::string> names_p, names;
            for (auto c = p[i].header.channels().begin(); c != p[i].header.channels().end(); ++c) {
                names_p.push_back(c.name());
                EXPECT_EQ(out[i].header.channels().findChannel(c.name())->type, c.channel().type) << c.name();
            }
            for (auto c = out[i].header.channels().begin(); c != out[i].header.channels().end(); ++c) names.push_back(c.name());
            EXPECT_EQ(names, names_p);
            // The input's part it came from (none: a part of the colour alone);
            // a part the plain pass rendered (whose colour changed) grows.
            const PartBack* src = in.size() == p.size() && in.size() == 1 ? &in[0] : nullptr;
            for (const PartBack& q : in)
                if (q.header.hasName() && p[i].header.hasName() && q.header.name() == p[i].header.name()) src = &q;
            // A channel rendered: changed by the plain pass, or the alpha beside
            // a red that was.
            auto changed = [&](const std::string& c) { return src && p[i].px.count(c) && p[i].px.at(c) != src->px.at(c); };
            auto rendered_channel = [&](const std::string& c) {
                return changed(c) || (c.back() == 'A' && changed(c.substr(0, c.size() - 1) + "R"));
            };
            bool rendered = !src;
            for (const auto& [c, v] : p[i].px) rendered |= changed(c);
            const bool grows = rendered && !l.deep && !(was == display);
            EXPECT_EQ(now, grows ? display : was) << "radius 6 reaches past every side";
            if (!grows || !src) continue;
            for (const auto& [c, v] : p[i].px) {
                if (rendered_channel(c)) continue;
                const float pad = l.depths.count(c) ? INFINITY : 0.f;
                for (int y = now.min.y; y <= now.max.y; ++y)
                    for (int x = now.min.x; x <= now.max.x; ++x) {
                        const bool inside = x >= was.min.x && x <= was.max.x && y >= was.min.y && y <= was.max.y;
                        ASSERT_EQ(out[i].at(c, x, y), inside ? p[i].at(c, x, y) : pad) << c << " at " << x << "," << y;
                    }
            }
        }
    }
    // A display format holds the data window, as the plain pass writes it.
    WriteStereoSinglePart(P("in.exr"));
    for (const char* mode : {"plain", "layered"}) {
        std::vector<std::string> args = Args({"render", P("in.exr"), P(std::string(mode) + ".png")});
        if (std::string(mode) == "layered") args.push_back("--layered");
        ASSERT_EQ(Run(args).status, 0) << mode;
    }
    const LibraryImage plain = ReadWithLibrary(P("plain.png")), layered = ReadWithLibrary(P("layered.png"));
    EXPECT_EQ(layered.ispec.width, plain.ispec.width);
    EXPECT_EQ(layered.ispec.height, plain.ispec.height);
    EXPECT_EQ(plain.ispec.width, kData.max.x - kData.min.x + 1);
}

// A layered render holds its canvas and layers within --max-memory: a data
// window of 32 x 32 in a display window of 200001 x 200001 at radius 1000
// (a reach of 4096) had grown to 8224 x 8224 whatever the limit. Its growth
// is cut to fit, with one line naming the limit; a frame that does not fit
// even without margins is refused, and the plain pass still renders it.
TEST_F(CliTest, LayeredRendersKeepWithinTheMemoryLimit) {
    PartMade p;
    p.data = Rect(100000, 100000, 100031, 100031);
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}, {"Z", Imf::FLOAT}};
    p.value = [](const std::string& n, int x, int y) {
        return n == "Z" ? (x < 100016 ? 2.f : 10.f) : n == "A" ? 1.f : Pattern(x, y, 0);
    };
    WriteParts(P("tiny.exr"), Rect(0, 0, 200000, 200000), {p});
    const std::vector<std::string> focus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "1000"};
    const RunResult r = Run(Args({"render", P("tiny.exr"), P("out.exr"), "--layered", "--max-memory", "64M"}, focus));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("tiny.exr") +
                         ": --layered: the blur's spread past the data window is cut to 401 pixels to stay within "
                         "64.0 MB of memory (--max-memory)\n");
    const Box dw = ReadParts(P("out.exr")).front().header.dataWindow();
    EXPECT_EQ(dw, Rect(100000 - 401, 100000 - 401, 100031 + 401, 100031 + 401));

    PartMade big = p;
    big.data = Rect(0, 0, 255, 255);
    WriteParts(P("big.exr"), big.data, {big});
    const RunResult refused = Run(Args({"render", P("big.exr"), P("out.exr"), "--layered", "--max-memory", "6M"}, focus));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(P("big.exr") + ": --layered needs about 6.0 MB of memory for this frame"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("(--max-memory)\n"), std::string::npos) << refused.err;
    EXPECT_EQ(Run(Args({"render", P("big.exr"), P("out.exr"), "--max-memory", "6M"}, focus)).status, 0);
}

// A deep file: a near opaque bar (x 24..39, depth 2) over a far plane (40)
// whose samples under the bar are red (green elsewhere); 64 x 16.
static void WriteBarOverPlane(const std::string& path) {
    const int w = 64, h = 16;
    const Box dw = Rect(0, 0, w - 1, h - 1);
    Imf::Header hd(dw, dw);
    hd.setType(Imf::DEEPSCANLINE);
    hd.compression() = Imf::ZIPS_COMPRESSION;
    for (const char* c : {"R", "G", "B", "A", "Z"}) hd.channels().insert(c, Imf::Channel(Imf::FLOAT));
    {
        Imf::MultiPartOutputFile file(path.c_str(), &hd, 1);
        auto bar = [](int x) { return x >= 24 && x < 40; };
        std::vector<unsigned> counts;
        std::vector<std::array<float, 5>> samples;  // R, G, B, A, Z; near first
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                counts.push_back(bar(x) ? 2 : 1);
                if (bar(x)) samples.push_back({0.1f, 0.1f, 0.9f, 1.f, 2.f});
                samples.push_back(bar(x) ? std::array<float, 5>{0.9f, 0.f, 0.f, 1.f, 40.f}
                                         : std::array<float, 5>{0.f, 0.9f, 0.f, 1.f, 40.f});
            }
        std::vector<std::vector<float*>> at(5, std::vector<float*>(counts.size()));
        for (size_t i = 0, s = 0; i < counts.size(); s += counts[i], ++i)
            for (size_t c = 0; c < 5; ++c) at[c][i] = &samples[s][c];
        Imf::DeepFrameBuffer fb;
        fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), 4, 4 * size_t(w)));
        const char* names[] = {"R", "G", "B", "A", "Z"};
        for (size_t c = 0; c < 5; ++c)
            fb.insert(names[c], Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(at[c].data()), sizeof(float*),
                                               sizeof(float*) * size_t(w), sizeof(samples[0])));
        Imf::DeepScanLineOutputPart out(file, 0);
        out.setFrameBuffer(fb);
        out.writePixels(h);
    }
}

// A deep file's layers are its samples: through the bar's blurred edge the
// layered render shows the red it hides; the same frame flattened (what
// --max-radius 0 writes of it) only has the green to fill the hidden part
// from.
TEST_F(CliTest, LayeredRendersOfDeepFilesSliceTheirSamples) {
    WriteBarOverPlane(P("deep.exr"));
    ASSERT_EQ(Run({"render", P("deep.exr"), P("flat.exr"), "--max-radius", "0", "-q"}).status, 0);
    const std::vector<std::string> focus = {"--focal-plane", "40", "--thickness", "1", "--max-radius", "6", "-q"};
    for (const char* in : {"deep", "flat"}) {
        const RunResult r = Run(Args({"render", P(std::string(in) + ".exr"), P(std::string(in) + "-out.exr"), "--layered"}, focus));
        ASSERT_EQ(r.status, 0) << in << ": " << r.err;
    }
    const PartBack deep = ReadParts(P("deep-out.exr")).front(), flat = ReadParts(P("flat-out.exr")).front();
    // Just inside the bar's edge, where its blur lets the far plane through.
    EXPECT_GT(deep.at("R", 25, 8), 0.3f);
    EXPECT_LT(flat.at("R", 25, 8), 0.1f) << "flattened, the hidden red is not known (0.1 is the bar's own)";
    // Far from the bar the two agree.
    EXPECT_NEAR(deep.at("G", 4, 8), flat.at("G", 4, 8), 1e-5f);
}

// The lens alike (the command's own renderer): each sample spreads at the
// CoC of its own depth, and through the near bar's blurred edge the far
// plane in focus shows the red its samples hold; flattened, the green the
// fill guesses. -v says the samples each take their CoC.
TEST_F(CliTest, LensRendersOfDeepFilesSpreadTheirSamples) {
    WriteBarOverPlane(P("deep.exr"));
    ASSERT_EQ(Run({"render", P("deep.exr"), P("flat.exr"), "--max-radius", "0", "-q"}).status, 0);
    // 50 mm at f/0.18 over 64 px, focus at 40: the bar's CoC 5.9 px.
    const std::vector<std::string> lens = {"--lens", "--fstop", "0.18", "--focal-length", "50", "--focus-distance", "40", "-v"};
    for (const char* in : {"deep", "flat"}) {
        const RunResult r = Run(Args({"render", P(std::string(in) + ".exr"), P(std::string(in) + "-lens.exr")}, lens));
        ASSERT_EQ(r.status, 0) << in << ": " << r.err;
        EXPECT_EQ(r.err.find("each deep sample's by its depth") != std::string::npos, std::string(in) == "deep") << r.err;
    }
    const PartBack deep = ReadParts(P("deep-lens.exr")).front(), flat = ReadParts(P("flat-lens.exr")).front();
    EXPECT_GT(deep.at("R", 25, 8), 0.3f);
    EXPECT_LT(flat.at("R", 25, 8), 0.1f) << "flattened, the hidden red is not known (0.1 is the bar's own)";
    EXPECT_NEAR(deep.at("G", 4, 8), flat.at("G", 4, 8), 1e-5f);
    // And the same bytes on one thread as on every one.
    ASSERT_EQ(Run(Args({"render", P("deep.exr"), P("one.exr"), "--threads", "1"}, lens)).status, 0);
    EXPECT_EQ(ReadParts(P("one.exr")).front().at("R", 25, 8), deep.at("R", 25, 8));
}

// The plain pass blurs an 8-bit file written to an 8-bit one on the host's
// 8-bit path, its stored values; --layered blurs in linear light, and says
// so in one line, only then.
TEST_F(CliTest, LayeredSaysWhenItBlursInAnotherSpaceThanThePlainPass) {
    WriteEightBit(P("in.png"), P("z.exr"), 40.f);
    const std::string note = "--layered blurs on the float path, in linear light, where the plain pass blurs this "
                             "8-bit file's stored values";
    struct Case {
        const char* output;
        std::vector<std::string> more;
        bool said;
    } cases[] = {{"out.png", {}, true}, {"out.exr", {}, false}, {"out.png", {"--bits", "32"}, false},
                 {"out.png", {"--output-bits", "16"}, false}};
    for (const Case& c : cases) {
        std::vector<std::string> args = Args({"render", P("in.png"), P(c.output), "--depth", P("z.exr"), "--layered"});
        args.insert(args.end(), c.more.begin(), c.more.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t said = 0;
        for (size_t at = r.err.find(note); at != std::string::npos; at = r.err.find(note, at + 1)) ++said;
        EXPECT_EQ(said, c.said ? 1u : 0u) << c.output << " " << r.err;  // one line, only then
    }
}

}  // namespace
