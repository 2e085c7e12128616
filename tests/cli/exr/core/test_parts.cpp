// Files of several parts through the core: headers and copied parts come out
// as the library had them.
#include <gtest/gtest.h>

#include "tests/cli/exr/core/core_files.h"

using namespace core_files;

namespace {

// ---------------------------------------------------------------- several parts

// An attribute's value as the library writes it, to compare two of them.
std::string ValueBytes(const Imf::Attribute& a) {
    Imf::StdOSStream os;
    // Comparing serialized bytes works for any attribute type without a case for each; 2 is the
    // file format version the value is written for.
    a.writeValueTo(os, 2);
    return os.str();
}

TEST_F(ExrCore, HeadersAndCopiedPartsComeOutAsTheLibraryHadThem) {
    Imf::Header beauty = HeaderOf({Rect(0, 0, 99, 49), kFrameChannels, Imf::ZIP_COMPRESSION, 0, "beauty"});
    Imf::addChromaticities(beauty, Imf::Chromaticities(Imath::V2f(0.713f, 0.293f), Imath::V2f(0.165f, 0.830f),
                                                       Imath::V2f(0.128f, 0.044f), Imath::V2f(0.32168f, 0.33767f)));
    Imf::addOwner(beauty, "lighting");
    Imf::addFramesPerSecond(beauty, Imf::Rational(24000, 1001));
    beauty.insert("studio/shot", Imf::StringAttribute("sq010_sh0040"));
    // At 46 characters this name passes the 31 that EXR allows unless the file is flagged as
    // holding long names.
    beauty.insert("a.custom.attribute.name.longer.than.thirty.one", Imf::StringAttribute("long"));
    beauty.pixelAspectRatio() = 1.25f;
    beauty.screenWindowCenter() = Imath::V2f(0.5f, 0.25f);
    // The attributes all parts share must agree.
    Imf::Header matte =
        HeaderOf({Rect(-4, -4, 60, 30), {{"matte", Imf::HALF}, {"Z", Imf::FLOAT}}, Imf::PIZ_COMPRESSION, 16, "matte"});
    Imf::Header dwaa =
        HeaderOf({Rect(0, 0, 50, 70), {{"R", Imf::HALF}, {"G", Imf::HALF}}, Imf::DWAA_COMPRESSION, 0, "dwaa"});
    // HeaderOf makes each display window the part's own data window, so the three would differ:
    // beauty's ends at 99,49 and dwaa's at 50,70. Once shared, matte's data window starts 4 pixels
    // outside it.
    for (Imf::Header* h : {&matte, &dwaa}) {
        h->displayWindow() = beauty.displayWindow();
        h->pixelAspectRatio() = beauty.pixelAspectRatio();
        h->screenWindowCenter() = beauty.screenWindowCenter();
    }
    const std::vector<Imf::Header> headers = {beauty, matte, dwaa};
    WriteWithLibrary(P("in.exr"), headers, {Texture(beauty, 4), Texture(matte, 5), Texture(dwaa, 6)});

    // The first part decoded and encoded again, the others copied chunk by
    // chunk (a compression the core cannot encode among them).
    {
        CoreFile in(P("in.exr"));
        std::vector<Imf::Header> out_headers;
        // Read from the file, not taken from `headers`, so that attributes the library adds on
        // writing, such as chunkCount, must carry over too.
        for (int p = 0; p < 3; ++p) out_headers.push_back(LibraryHeader(P("in.exr"), p));
        Output file(P("out.exr"));
        CoreWriter out(file.sink, "out.exr", out_headers);
        const Stored decoded = StoredByCore(P("in.exr"), 0);
        std::map<std::string, ChannelSource> sources;
        // Only a pointer is handed over, so `decoded` has to outlive WritePart.
        for (const auto& [name, bytes] : decoded) sources[name] = ChannelSource::Stored(bytes.data());
        out.WritePart(0, sources, {4, {}});
        out.CopyPart(1, in.context(), 1);
        // DWAA is lossy: encoding decoded samples again could change them, while copied chunks
        // still decode to the same ones.
        out.CopyPart(2, in.context(), 2);
        out.Finish();
        // Nothing stands at out.exr's path until this, so the checks below wait for it.
        file.Commit();
    }
    EXPECT_FALSE(LibraryFindsFault(P("out.exr")));
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("part " + std::to_string(p));
        const Imf::Header a = LibraryHeader(P("in.exr"), p), b = LibraryHeader(P("out.exr"), p);
        for (auto i = a.begin(); i != a.end(); ++i) {
            const auto o = b.find(i.name());
            if (o == b.end()) {
                ADD_FAILURE() << "no attribute " << i.name();
                continue;
            }
            EXPECT_STREQ(o.attribute().typeName(), i.attribute().typeName()) << i.name();
            EXPECT_EQ(ValueBytes(o.attribute()), ValueBytes(i.attribute())) << i.name();
        }
        // The loop above finds lost or changed attributes; this one finds added ones.
        for (auto i = b.begin(); i != b.end(); ++i) EXPECT_TRUE(a.find(i.name()) != a.end()) << "new attribute " << i.name();
        // Compared with in.exr rather than the textures, since DWAA already altered those there.
        // Comparing bytes also lets equal NaNs match.
        EXPECT_EQ(StoredByLibrary(P("out.exr"), p), StoredByLibrary(P("in.exr"), p));
    }
}

}  // namespace
