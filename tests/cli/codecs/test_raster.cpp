// The command's own PNG and TIFF codecs against the image library: every
// layout they read gives the pixels the library gives, every file they
// write reads back as the library's own file of the same values, damaged
// and oversized files are refused, and the kinds they leave to the library
// still arrive through its module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <lcms2.h>
#include <spng.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/codecs/library/image_library.h"
#include "cli/codecs/raster.h"
#include "tests/support/folder.h"
#include "tests/support/library_image.h"

namespace fs = std::filesystem;
using dcli::Raster;
using dcli::SampleType;
using namespace testing_kv;

namespace {

using RasterTest = FolderTest;

// A value for every pixel and channel that walks through the whole range
// of the type, alpha included (0 and full among them).
float Value(int x, int y, int c, int w) {
    const int i = (y * w + x) * 7 + c * 53;
    return float(i % 257) / 256.f;
}

// Writes a file with the image library, the given attributes set.
void LibraryWrite(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type,
                  const std::function<void(OIIO::ImageSpec&)>& more = {}) {
    OIIO::ImageSpec ispec(w, h, nch, type);
    if (more) more(ispec);
    WriteWithLibrary(path, ispec, [w](int x, int y, int c) { return Value(x, y, c, w); });
}

// Ours and the library's read of one file: the same channels, the same
// float values bit for bit.
void ExpectSameAsLibrary(const std::string& path, const std::string& what) {
    SCOPED_TRACE(what);
    const Raster ours = dcli::ReadRaster(path);
    const LibraryImage lib = ReadWithLibrary(path);
    ASSERT_EQ(ours.width, lib.ispec.width);
    ASSERT_EQ(ours.height, lib.ispec.height);
    ASSERT_EQ(ours.channels, lib.ispec.nchannels);
    EXPECT_EQ(ours.names, lib.ispec.channelnames);
    EXPECT_EQ(ours.alpha, lib.ispec.alpha_channel);
    std::vector<float> values(lib.px.size());
    dcli::RasterToFloat(ours, 0, ours.channels, values.data());
    size_t differ = 0;
    for (size_t i = 0; i < values.size(); ++i) differ += std::memcmp(&values[i], &lib.px[i], 4) != 0;
    EXPECT_EQ(differ, 0u) << "of " << values.size() << " samples";
}

// A PNG written straight with libspng, for the layouts the library does
// not write (palettes, 16-bit gray with every value).
void SpngWrite(const std::string& path, const spng_ihdr& ihdr, const std::vector<unsigned char>& data,
               const std::function<void(spng_ctx*)>& more = {}) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    spng_set_png_file(ctx, f);
    spng_ihdr h = ihdr;
    spng_set_ihdr(ctx, &h);
    if (more) more(ctx);
    ASSERT_EQ(spng_encode_image(ctx, data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    spng_ctx_free(ctx);
    std::fclose(f);
}

void Truncate(const std::string& from, const std::string& to, double keep) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(to, std::ios::binary) << bytes.substr(0, size_t(double(bytes.size()) * keep));
}

TEST_F(RasterTest, TiffLayoutsReadAsTheLibraryReadsThem) {
    const std::pair<const char*, OIIO::TypeDesc> types[] = {{"u8", OIIO::TypeDesc::UINT8},
                                                            {"u16", OIIO::TypeDesc::UINT16},
                                                            {"half", OIIO::TypeDesc::HALF},
                                                            {"float", OIIO::TypeDesc::FLOAT}};
    for (const auto& [tname, type] : types)
        for (int nch : {1, 3, 4})
            for (const char* compression : {"none", "lzw", "zip"})
                for (const char* layout : {"strips", "tiles", "planar"}) {
                    const std::string name = std::string(tname) + "-" + std::to_string(nch) + "-" + compression + "-" + layout;
                    LibraryWrite(P(name + ".tif"), 45, 21, nch, type, [&](OIIO::ImageSpec& s) {
                        s.attribute("compression", compression);
                        if (std::string(layout) == "tiles") s.tile_width = s.tile_height = 16;
                        if (std::string(layout) == "planar") s.attribute("planarconfig", "separate");
                        s.attribute("tiff:RowsPerStrip", 4);
                    });
                    ExpectSameAsLibrary(P(name + ".tif"), name);
                }
    // (First of the tests: nothing has opened the module before.)
    EXPECT_FALSE(dcli::ImageLibraryLoaded()) << "a TIFF of these layouts went to the library";
}

TEST_F(RasterTest, PngLayoutsReadAsTheLibraryReadsThem) {
    struct Case {
        const char* name;
        int channels;
        OIIO::TypeDesc type;
    };
    const Case cases[] = {
        {"gray8", 1, OIIO::TypeDesc::UINT8},  {"gray16", 1, OIIO::TypeDesc::UINT16},
        {"ga8", 2, OIIO::TypeDesc::UINT8},    {"ga16", 2, OIIO::TypeDesc::UINT16},
        {"rgb8", 3, OIIO::TypeDesc::UINT8},   {"rgb16", 3, OIIO::TypeDesc::UINT16},
        {"rgba8", 4, OIIO::TypeDesc::UINT8},  {"rgba16", 4, OIIO::TypeDesc::UINT16},
    };
    for (const Case& c : cases) {
        const std::string path = P(std::string(c.name) + ".png");
        LibraryWrite(path, 37, 11, c.channels, c.type);
        ExpectSameAsLibrary(path, c.name);
    }

    // Every 16-bit value once, and palettes with and without transparency.
    std::vector<unsigned char> all(65536 * 2);
    for (unsigned v = 0; v < 65536; ++v) std::memcpy(&all[v * 2], &v, 2);
    SpngWrite(P("every16.png"), {256, 256, 16, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0}, all);
    ExpectSameAsLibrary(P("every16.png"), "every 16-bit value");
    std::vector<unsigned char> indices(40 * 7);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % 5);
    for (bool trns : {false, true}) {
        const std::string path = P(trns ? "palette-trns.png" : "palette.png");
        SpngWrite(path, {40, 7, 8, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0}, indices, [&](spng_ctx* ctx) {
            spng_plte plte{};
            plte.n_entries = 5;
            for (uint32_t e = 0; e < 5; ++e) plte.entries[e] = {uint8_t(e * 60), uint8_t(255 - e * 40), uint8_t(e * 13), 0};
            spng_set_plte(ctx, &plte);
            if (trns) {
                spng_trns t{};
                t.n_type3_entries = 3;
                t.type3_alpha[0] = 0, t.type3_alpha[1] = 128, t.type3_alpha[2] = 255;
                spng_set_trns(ctx, &t);
            }
        });
        ExpectSameAsLibrary(path, path);
    }
    EXPECT_FALSE(dcli::ImageLibraryLoaded()) << "a PNG of these layouts went to the library";

    // Left to the library: alpha with a gamma chunk (it associates through
    // the curve), gray below 8 bits.
    LibraryWrite(P("gamma.png"), 37, 11, 4, OIIO::TypeDesc::UINT8,
                 [&](OIIO::ImageSpec& s) { s.attribute("oiio:ColorSpace", "Gamma2.2"); });
    ExpectSameAsLibrary(P("gamma.png"), "alpha with gamma");
    std::vector<unsigned char> bits(3 * 5, 0xA5);
    SpngWrite(P("gray1.png"), {24, 5, 1, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0}, bits);
    ExpectSameAsLibrary(P("gray1.png"), "1-bit gray");
}

// Writes float values with the library as `type`.
void LibraryWriteValues(const std::string& path, const Raster& r, OIIO::TypeDesc type, const std::vector<float>& px) {
    WriteWithLibrary(path, OIIO::ImageSpec(r.width, r.height, r.channels, type), px);
}

TEST_F(RasterTest, WrittenFilesReadBackAsTheLibrarysOwn) {
    // The same picture written by us and by the library reads back alike:
    // outputs keep their pixels now that the codec changed.
    struct Case {
        const char* ext;
        SampleType type;
        int channels;
    };
    const Case cases[] = {{"png", SampleType::U8, 3},   {"png", SampleType::U8, 4},     {"png", SampleType::U16, 3},
                          {"png", SampleType::U16, 4},  {"png", SampleType::U8, 1},     {"tiff", SampleType::U8, 4},
                          {"tiff", SampleType::U16, 3}, {"tiff", SampleType::Float, 4}, {"tiff", SampleType::U8, 1}};
    const OIIO::TypeDesc lib_type[] = {OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::HALF,
                                       OIIO::TypeDesc::FLOAT};
    for (const Case& c : cases) {
        const std::string what = std::string(c.ext) + "-" + std::to_string(int(c.type)) + "-" + std::to_string(c.channels);
        SCOPED_TRACE(what);
        const std::string source = P(what + "-source." + c.ext), theirs = P(what + "-lib." + c.ext),
                          ours = P(what + "-ours." + c.ext);
        LibraryWrite(source, 29, 13, c.channels, lib_type[int(c.type)]);
        const Raster r = dcli::ReadRaster(source);
        ASSERT_EQ(r.type, c.type);
        std::vector<float> values(size_t(r.width) * size_t(r.height) * size_t(r.channels));
        dcli::RasterToFloat(r, 0, r.channels, values.data());
        LibraryWriteValues(theirs, r, lib_type[int(c.type)], values);
        for (int level : {-1, 0, 9}) {
            dcli::RasterWriteOptions o;
            o.png_compression = level;
            dcli::WriteThroughTemporary(ours, [&](dcli::FileSink& f) { dcli::WriteRaster(f, ours, c.ext, r, o); });
            const LibraryImage a = ReadWithLibrary(theirs), b = ReadWithLibrary(ours);
            ASSERT_EQ(a.px.size(), b.px.size());
            EXPECT_EQ(0, std::memcmp(a.px.data(), b.px.data(), a.px.size() * 4)) << "level " << level;
            EXPECT_EQ(a.ispec.channelnames, b.ispec.channelnames);
            EXPECT_EQ(a.ispec.format, b.ispec.format);
        }
    }
    // Half samples in a TIFF of ours keep their values.
    Raster half = dcli::ReadRaster(P("tiff-3-4-source.tiff"));
    Raster h = half;
    h.type = SampleType::Half;
    h.pixels.assign(size_t(h.width) * size_t(h.height) * 4 * 2, 0);
    for (size_t i = 0; i < h.pixels.size() / 2; ++i) {
        const uint16_t v = uint16_t(0x3000 + i);  // 0.125 and up
        std::memcpy(&h.pixels[i * 2], &v, 2);
    }
    dcli::WriteThroughTemporary(P("half.tif"), [&](dcli::FileSink& f) { dcli::WriteRaster(f, "half.tif", "tiff", h, {}); });
    const Raster back = dcli::ReadRaster(P("half.tif"));
    EXPECT_EQ(back.type, SampleType::Half);
    EXPECT_EQ(back.pixels, h.pixels);
    const LibraryImage lib = ReadWithLibrary(P("half.tif"));
    EXPECT_EQ(lib.px[0], 0.125f);

    // Asked for, a PNG says it is sRGB, or linear.
    Raster r = dcli::ReadRaster(P("png-0-3-source.png"));
    for (const char* space : {"sRGB", "linear"}) {
        dcli::RasterWriteOptions o;
        o.colour_space = space;
        dcli::WriteThroughTemporary(P("tagged.png"), [&](dcli::FileSink& f) { dcli::WriteRaster(f, "tagged.png", "png", r, o); });
        EXPECT_EQ(dcli::ReadRaster(P("tagged.png")).colour.name, space);
    }
}

// ICC profiles made with Little CMS: sRGB's own, and one of sRGB's
// primaries with a straight (linear) or a 2.2 power curve.
std::vector<unsigned char> IccProfile(double gamma) {
    cmsHPROFILE p = nullptr;
    if (gamma == 0) {
        p = cmsCreate_sRGBProfile();
    } else {
        const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
        cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
        cmsToneCurve* curves[3] = {curve, curve, curve};
        p = cmsCreateRGBProfile(&d65, &primaries, curves);
        cmsFreeToneCurve(curve);
    }
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<unsigned char> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    return bytes;
}

// What a file says of its colour: the chunks and tags tools write, each
// read as the space it names. A gamma no picture is encoded with (a gAMA
// of 0x7fffffff read as Gamma0.0, every value 1) is taken as no tag, and
// said.
TEST_F(RasterTest, ColourMetadataNamesTheSpace) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> write;
        const char* ext;
        std::string space;  // "" : the file says nothing
        bool unread = false;  // it said a gamma that was not taken
    };
    std::vector<unsigned char> rgb(8 * 4 * 3, 77), rgba(8 * 4 * 4, 77);
    auto png = [&](const std::function<void(spng_ctx*)>& more) {
        return [&rgb, more](const std::string& path) { SpngWrite(path, {8, 4, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0}, rgb, more); };
    };
    // With alpha and a gamma the image library reads the file.
    auto png_alpha = [&](const std::function<void(spng_ctx*)>& more) {
        return [&rgba, more](const std::string& path) {
            SpngWrite(path, {8, 4, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0}, rgba, more);
        };
    };
    auto icc = [](double gamma) {
        // libspng keeps a pointer to the profile until the file is written.
        auto profile = std::make_shared<std::vector<unsigned char>>(IccProfile(gamma));
        return [profile](spng_ctx* ctx) {
            spng_iccp iccp{};
            std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "a profile");
            iccp.profile_len = profile->size();
            iccp.profile = reinterpret_cast<char*>(profile->data());
            ASSERT_EQ(spng_set_iccp(ctx, &iccp), 0);
        };
    };
    auto tiff = [](const std::function<void(OIIO::ImageSpec&)>& more) {
        return [more](const std::string& path) { LibraryWrite(path, 8, 4, 3, OIIO::TypeDesc::UINT16, more); };
    };
    const Case cases[] = {
        {"PNG, nothing", png({}), "png", ""},
        {"PNG, sRGB chunk", png([](spng_ctx* c) { spng_set_srgb(c, 0); }), "png", "sRGB"},
        {"PNG, gAMA 1", png([](spng_ctx* c) { spng_set_gama(c, 1.0); }), "png", "linear"},
        {"PNG, gAMA 1/2.2", png([](spng_ctx* c) { spng_set_gama(c, 1 / 2.2); }), "png", "Gamma2.2"},
        {"PNG, ICC of sRGB", png(icc(0)), "png", "sRGB"},
        {"PNG, ICC with a straight curve", png(icc(1.0)), "png", "linear"},
        {"PNG, ICC with a 2.2 power", png(icc(2.2)), "png", "Gamma2.2"},
        {"PNG, gAMA 0x7fffffff", png([](spng_ctx* c) { spng_set_gama(c, 21474.83647); }), "png", "", true},
        {"PNG, gAMA 1 (0.00001)", png([](spng_ctx* c) { spng_set_gama(c, 0.00001); }), "png", "", true},
        {"PNG, ICC with a 1/256 power", png(icc(1.0 / 256)), "png", "", true},
        {"PNG, ICC with a 1/256 power and gAMA 1/2.2",
         png([steep = icc(1.0 / 256)](spng_ctx* c) {  // the profile kept until the file is written
             steep(c);
             spng_set_gama(c, 1 / 2.2);
         }),
         "png", "Gamma2.2"},
        {"PNG with alpha, gAMA 1/2.2", png_alpha([](spng_ctx* c) { spng_set_gama(c, 1 / 2.2); }), "png", "Gamma2.2"},
        {"PNG with alpha, gAMA 0x7fffffff", png_alpha([](spng_ctx* c) { spng_set_gama(c, 21474.83647); }), "png", "",
         true},
        {"TIFF, nothing", tiff({}), "tif", ""},
        {"TIFF, EXIF ColorSpace sRGB", tiff([](OIIO::ImageSpec& s) { s.attribute("oiio:ColorSpace", "sRGB"); }), "tif",
         "sRGB"},
        {"TIFF, ICC with a straight curve",
         tiff([](OIIO::ImageSpec& s) {
             const std::vector<unsigned char> p = IccProfile(1.0);
             s.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(p.size())), p.data());
         }),
         "tif", "linear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = P(std::string("tagged.") + c.ext);
        c.write(path);
        const Raster r = dcli::ReadRaster(path);
        EXPECT_EQ(r.colour.name, c.space) << r.colour.source;
        EXPECT_EQ(r.colour.source.empty(), c.space.empty()) << r.colour.source;
        EXPECT_EQ(r.colour.unread.empty(), !c.unread) << r.colour.unread;
        fs::remove(path);
    }
}

TEST_F(RasterTest, DamagedAndOversizedFilesAreRefused) {
    LibraryWrite(P("big.png"), 300, 200, 3, OIIO::TypeDesc::UINT8);
    LibraryWrite(P("big.tif"), 300, 200, 3, OIIO::TypeDesc::UINT16, [](OIIO::ImageSpec& s) { s.attribute("compression", "lzw"); });
    LibraryWrite(P("tiled.tif"), 300, 200, 3, OIIO::TypeDesc::FLOAT, [](OIIO::ImageSpec& s) {
        s.tile_width = s.tile_height = 64;
        s.attribute("compression", "none");
    });
    for (const char* name : {"big.png", "big.tif", "tiled.tif"})
        for (double keep : {0.5, 0.9, 0.99}) {
            SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(keep));
            Truncate(P(name), P("cut"), keep);
            try {
                dcli::ReadRaster(P("cut"));
                ADD_FAILURE() << "a cut file was read";
            } catch (const dcli::Error& e) {
                EXPECT_NE(std::string(e.what()).find(P("cut") + ": "), std::string::npos) << e.what();
            }
        }
    // The size a header asks for is checked before the pixels are allocated.
    dcli::RasterLimits small;
    small.max_bytes = 100000;
    for (const char* name : {"big.png", "big.tif"}) {
        try {
            dcli::ReadRaster(P(name), small);
            ADD_FAILURE() << name << " was read past the limit";
        } catch (const dcli::Error& e) {
            EXPECT_NE(std::string(e.what()).find("300x200"), std::string::npos) << e.what();
        }
    }
    std::ofstream(P("text.png")) << "not a picture at all\n";
    EXPECT_THROW(dcli::ReadRaster(P("text.png")), dcli::Error);
    EXPECT_THROW(dcli::ReadRaster(P("missing.png")), dcli::Error);
}

TEST_F(RasterTest, OtherKindsGoThroughTheLibrarysModule) {
    LibraryWrite(P("in.bmp"), 20, 10, 3, OIIO::TypeDesc::UINT8);
    LibraryWrite(P("in.tga"), 20, 10, 4, OIIO::TypeDesc::UINT8);
    ExpectSameAsLibrary(P("in.bmp"), "bmp");
    ExpectSameAsLibrary(P("in.tga"), "tga");
    EXPECT_EQ(dcli::OutputFormatOf("x.jpg"), "jpeg");
    EXPECT_EQ(dcli::OutputFormatOf("x.PNG"), "png");
    EXPECT_EQ(dcli::OutputFormatOf("x.tif"), "tiff");
    EXPECT_EQ(dcli::OutputFormatOf("x.exr"), "openexr");
    EXPECT_EQ(dcli::OutputFormatOf("x.nothing"), "");

    // Colour conversion through the library: linear 0.5 is sRGB 0.735...,
    // alpha untouched; an unknown space is an error.
    float px[4] = {0.5f, 0.0f, 1.0f, 0.25f};
    dcli::ConvertColour(px, 1, 4, 3, "linear", "sRGB", "");
    EXPECT_NEAR(px[0], 0.7354f, 1e-3);
    EXPECT_EQ(px[1], 0.0f);
    EXPECT_NEAR(px[2], 1.0f, 1e-5);
    EXPECT_EQ(px[3], 0.25f);
    EXPECT_THROW(dcli::ConvertColour(px, 1, 4, 3, "linear", "no such space", ""), dcli::Error);
}

}  // namespace
