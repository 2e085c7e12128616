// The command on the parts and channels production files hold: tiles and
// integer channels passed through, each colour channel's type kept, names on
// one line, a layered render's grown data window, many parts, a depth part
// placed by its window; at radius 0 every part as it went in, and a damaged
// chunk named by its part and rows.
#include <gtest/gtest.h>

#include "cli/exr/core/read.h"
#include "tests/cli/exr/exr_files.h"

using namespace exr_files;

namespace {

TEST_F(CliTest, TiledPartsAndIntegerChannelsPassThrough) {
    PartMade beauty;
    beauty.name = "beauty";
    beauty.data = kData;
    beauty.tiled = true;
    beauty.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::FLOAT}, {"id", Imf::UINT}};
    beauty.value = [](const std::string& n, int x, int y) {
        return n == "id" ? float(x * 1000 + y) : StereoValue("right", n, x, y);
    };
    PartMade mask = beauty;
    mask.name = "mask";
    mask.data = kDisplay;
    mask.channels = {{"mask.Y", Imf::HALF}};
    mask.value = [](const std::string&, int x, int y) { return float((x + y) % 3) / 2.f; };
    WriteParts(P("in.exr"), kDisplay, {beauty, mask});
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto in = ReadParts(P("in.exr")), out = ReadParts(P("out.exr"));
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ExpectSameAttributes(in[i].header, out[i].header);
        EXPECT_EQ(out[i].header.type(), Imf::TILEDIMAGE);
    }
    ExpectStereoRender(out[0], "R", false);
    EXPECT_EQ(out[0].px.at("Z"), in[0].px.at("Z"));
    EXPECT_EQ(out[0].px.at("id"), in[0].px.at("id"));
    EXPECT_EQ(out[1].px, in[1].px);
}

// At radius 0 (the effect's default) the output's pixels are its input's,
// in every compression: a part whose colour comes out as it went in is
// copied chunk by chunk, not encoded again (DWAA's and DWAB's loss was
// taken a second time, 0.0166 off).
TEST_F(CliTest, AtRadiusZeroEveryPartComesOutAsItWentIn) {
    for (const Imf::Compression c : {Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION, Imf::PXR24_COMPRESSION,
                                     Imf::B44_COMPRESSION, Imf::ZIP_COMPRESSION}) {
        SCOPED_TRACE(int(c));
        PartMade p;
        p.data = kData;
        p.compression = c;
        p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}, {"Z", Imf::FLOAT}};
        p.value = [](const std::string& n, int x, int y) {
            return n == "A" ? 1.f : n == "Z" ? 10.f + float(x) : 0.3f + 0.25f * std::sin(float(x * 7 + y * 3 + ColourIndex(n)));
        };
        WriteParts(P("in.exr"), kDisplay, {p});
        const RunResult r = Run({"render", P("in.exr"), P("out.exr"), "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto in = ReadParts(P("in.exr")), out = ReadParts(P("out.exr"));
        ASSERT_EQ(out.size(), 1u);
        for (const auto& [name, samples] : in[0].px) EXPECT_EQ(out[0].px.at(name), samples) << name;
        ExpectSameAttributes(in[0].header, out[0].header);
    }
}

// A damaged chunk fails the frame naming the part and its rows, in a part
// rendered and in one copied as it is (which went to the output unread,
// status 0, as unreadable as the input); nothing is written.
TEST_F(CliTest, ADamagedChunkFailsTheFrameNamingItsPartAndRows) {
    // Bytes in the middle of the data of the chunk holding row `y` of `part`, changed.
    auto damage = [&](const std::string& path, int part, int y) {
        std::string bytes = Slurp(P(path));
        dcli::exr::CoreFile file(P(path));
        exr_chunk_info_t c{};
        ASSERT_EQ(exr_read_scanline_chunk_info(file.context(), part, y, &c), EXR_ERR_SUCCESS);
        for (uint64_t i = c.data_offset + c.packed_size / 4; i < c.data_offset + c.packed_size * 3 / 4; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        std::ofstream(P(path), std::ios::binary) << bytes;
    };
    PartMade beauty;
    beauty.name = "beauty";
    beauty.data = kData;
    beauty.compression = Imf::ZIP_COMPRESSION;
    beauty.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::FLOAT}};
    beauty.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    PartMade mask = beauty;
    mask.name = "mask";
    mask.data = kDisplay;
    mask.channels = {{"mask.Y", Imf::HALF}, {"mask.id", Imf::FLOAT}};
    mask.value = [](const std::string& n, int x, int y) { return float((x * 7 + y * 3 + int(n.size())) % 11) / 3.f; };
    struct Case {
        const char* what;
        std::vector<PartMade> parts;
        int part, row;
        std::string where;
    };
    PartMade dwaa = mask;
    dwaa.compression = Imf::DWAA_COMPRESSION;
    const Case cases[] = {
        {"a part rendered, alone in its file", {beauty}, 0, 3, "rows 3 to 18: the compressed data"},
        {"a part copied as it is", {beauty, mask}, 1, 16, "part 1 \"mask\": rows 16 to 23: the compressed data"},
        {"a part of DWAA copied as it is", {beauty, dwaa}, 1, 0, "part 1 \"mask\": rows 0 to 23: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteParts(P("in.exr"), kDisplay, c.parts);
        ASSERT_EQ(Run(Args({"render", P("in.exr"), P("whole.exr")})).status, 0);
        damage("in.exr", c.part, c.row);
        const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("defocara: " + P("in.exr") + ": truncated or damaged image data (" + c.where, 0), 0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(P("out.exr")));
    }
}

// Colour channels of mixed types keep each its type, in the whole output
// and in --only-color (which wrote every channel in R's).
TEST_F(CliTest, EachColourChannelKeepsItsType) {
    PartMade mixed;
    mixed.data = kData;
    mixed.channels = {{"R", Imf::HALF}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::HALF}, {"Z", Imf::FLOAT}};
    mixed.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    WriteParts(P("in.exr"), kDisplay, {mixed});
    for (const std::string only : {"", "--only-color"}) {
        SCOPED_TRACE(only.empty() ? "whole" : only);
        std::vector<std::string> args = Args({"render", P("in.exr"), P("out.exr")});
        if (!only.empty()) args.push_back(only);
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<PartBack> parts = ReadParts(P("out.exr"));
        const Imf::ChannelList& out = parts.front().header.channels();
        for (const auto& [name, type] : std::vector<std::pair<std::string, Imf::PixelType>>{
                 {"R", Imf::HALF}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::HALF}}) {
            ASSERT_NE(out.findChannel(name), nullptr) << name;
            EXPECT_EQ(out.findChannel(name)->type, type) << name;
        }
    }
}

// Names from files and arguments (layers, folders) with newlines or
// terminal escapes, 7-bit or 8-bit, raw or in UTF-8, or bytes that are no
// UTF-8: every message is one line, every control byte escaped.
TEST_F(CliTest, NamesFromFilesAndArgumentsStayOnOneLine) {
    const std::string evil = "evil\nSECOND LINE", escape = "\x1b]0;owned\x07\x1b[31mred",
                      eight_bit = "\x9d" "0;owned\x07\x9b" "31mred\xff", utf8_c1 = "\xc2\x9b" "31mred";
    for (const std::string& layer : {evil, escape, eight_bit, utf8_c1}) {
        PartMade p;
        p.data = kData;
        p.channels = {{layer + ".R", Imf::HALF}, {layer + ".G", Imf::HALF}, {layer + ".B", Imf::HALF}};
        p.value = [](const std::string&, int, int) { return 0.5f; };
        WriteParts(P("in.exr"), kDisplay, {p});
        const struct {
            std::vector<std::string> args;
            std::string message;
        } cases[] = {
            {{"render", P("in.exr"), P("out.exr")}, "no depth channel"},
            {{"render", P("in.exr"), P("out.exr"), "--layer", layer + "x"}, "no colour layer"},
            {{"render", P("in.exr"), P(layer + "/out.exr")}, "does not exist"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            const RunResult r = Run(Args(c.args));
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(std::count_if(r.err.begin(), r.err.end() - 1, [](char ch) { return ch >= 0 && ch < 0x20; }), 0)
                << r.err;
            EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end(), [](char ch) { return ch >= 0 && ch < 0x7f; })) << r.err;
        }
    }
}

// --layered: a near object's blur spreads over the sharp one behind it, the
// data window grows by the blur's reach within the display window, and the
// other channels come out as they were inside the input's window (padded
// outside it: 0, and the depth infinitely far).
TEST_F(CliTest, LayeredRendersGrowTheDataWindowAndKeepTheOtherChannels) {
    PartMade p;
    p.data = kData;
    p.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}, {"Z", Imf::FLOAT},
                  {"id", Imf::UINT}};
    // A near bright square (depth 2) over a sharp pattern at the focal plane (10).
    auto near = [](int x, int y) { return x >= 20 && x < 30 && y >= 6 && y < 14; };
    p.value = [&](const std::string& n, int x, int y) {
        if (n == "Z") return near(x, y) ? 2.f : 10.f;
        if (n == "A") return 1.f;
        if (n == "id") return float(x * 100 + y);
        return near(x, y) ? 1.f : Pattern(x, y, ColourIndex(n));
    };
    WriteParts(P("in.exr"), kDisplay, {p});
    const std::vector<std::string> focus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "6", "-q"};
    ASSERT_EQ(Run(Args({"render", P("in.exr"), P("plain.exr")}, focus)).status, 0);
    const RunResult r = Run(Args({"render", P("in.exr"), P("layered.exr"), "--layered"}, focus));
    ASSERT_EQ(r.status, 0) << r.err;
    const PartBack in = ReadParts(P("in.exr")).front(), plain = ReadParts(P("plain.exr")).front(),
                   layered = ReadParts(P("layered.exr")).front();
    EXPECT_EQ(plain.header.dataWindow(), kData);
    EXPECT_EQ(layered.header.dataWindow(), kDisplay) << "the blur reaches past the data window";
    // Inside the input's window every other channel is as it was; outside, padded.
    for (int y = kDisplay.min.y; y <= kDisplay.max.y; ++y)
        for (int x = kDisplay.min.x; x <= kDisplay.max.x; ++x) {
            const bool inside = x >= kData.min.x && x <= kData.max.x && y >= kData.min.y && y <= kData.max.y;
            ASSERT_EQ(layered.at("Z", x, y), inside ? in.at("Z", x, y) : INFINITY) << x << "," << y;
            ASSERT_EQ(layered.at("id", x, y), inside ? in.at("id", x, y) : 0.f) << x << "," << y;
        }
    // Just outside the near square, on the sharp pattern: the plain pass
    // leaves it sharp (its own depth is in focus), the layered one lays the
    // near square's spread over it.
    double plain_spread = 0, layered_spread = 0;
    for (int y = 7; y < 13; ++y) {
        plain_spread += plain.at("R", 31, y) - in.at("R", 31, y);
        layered_spread += layered.at("R", 31, y) - in.at("R", 31, y);
    }
    EXPECT_LT(std::fabs(plain_spread), 1e-3);
    EXPECT_GT(layered_spread, 0.3);
    EXPECT_GT(layered.at("A", kData.min.x - 1, 10), -1e-6f);  // no negative alpha in the margin
}

// Thousands of parts (a view each) are read in time linear in them: each
// part read had opened the file again and parsed every header.
TEST_F(CliTest, ManyPartsAreReadInLinearTime) {
    std::vector<PartMade> parts(3000);
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].name = "p" + std::to_string(i);
        parts[i].view = "v" + std::to_string(i);
        parts[i].data = Rect(0, 0, 3, 3);
        parts[i].channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"Z", Imf::HALF}};
        parts[i].value = [](const std::string& n, int, int) { return n == "Z" ? 2.f : 0.5f; };
    }
    WriteParts(P("many.exr"), Rect(0, 0, 3, 3), parts);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Run({"probe", P("many.exr"), "--at", "1,1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, LinearBound(std::chrono::seconds(30))) << "quadratic in the parts";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Layer Coordinates: 1, 1\nDepth 2.00\n");
}

// A depth part that covers only some of the colour: the rest is far, and
// the command says so.
TEST_F(CliTest, DepthPartPlacedByItsWindow) {
    PartMade rgb;
    rgb.name = "rgba";
    rgb.data = kData;
    rgb.channels = {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}};
    rgb.value = [](const std::string& n, int x, int y) { return StereoValue("right", n, x, y); };
    PartMade depth = rgb;
    depth.name = "depth";
    depth.data = Rect(0, 0, 28, 23);  // ends at x = 28: the colour's right half is not covered
    depth.channels = {{"Z", Imf::FLOAT}};
    depth.value = [](const std::string&, int, int) { return 10.f; };
    WriteParts(P("in.exr"), kDisplay, {rgb, depth});
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("in.exr") +
                         ": the depth covers not all of the colour: 384 pixels are taken as infinitely far\n");
    ExpectStereoRender(ReadParts(P("out.exr"))[0], "R", false);
}

}  // namespace
