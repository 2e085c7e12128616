// The command's OpenEXR chunk coder (cli/exr: OpenEXR's C core, ZIP and ZIPS
// through libdeflate) held against OpenEXR's C++ library: files it writes
// read back by the library sample for sample and pass the library's own
// checker, files the library writes decode to the library's samples, the
// bytes of a file do not depend on the threads, and damaged files fail with
// an error (run these under the asan preset too).
#include <gtest/gtest.h>

#include <Imath/ImathBox.h>
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCheckFile.h>
#include <OpenEXR/ImfConvert.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTiledOutputPart.h>
#include <sys/mount.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/base/files.h"
#include "cli/exr/core/error.h"
#include "cli/exr/core/part.h"
#include "cli/exr/core/read.h"
#include "cli/exr/core/samples.h"
#include "cli/exr/core/write.h"
#include "cli/exr/exr.h"
#include "tests/support/folder.h"

namespace {

namespace fs = std::filesystem;
using namespace dcli::exr;
using Box = Imath::Box2i;
// Both corners belong to the box, so Rect(0, 0, 63, 40) is 64 pixels wide and 41 rows high, and
// Rect(5, 5, 5, 5) is a single pixel.
Box Rect(int x0, int y0, int x1, int y1) { return Box(Imath::V2i(x0, y0), Imath::V2i(x1, y1)); }

// Every channel of a part as stored: its samples in their own type, rows of
// the data window one after another (ChannelTarget::Stored's layout).
using Stored = std::map<std::string, std::vector<char>>;
// Every channel as floats, over the data window.
using Floats = std::map<std::string, std::vector<float>>;

// A file made the way the command makes its outputs: written through a
// temporary's descriptor and put in place by Commit, so that one a writer
// did not finish is never seen.
struct Output {
    // The initialisers run in the order the members are declared, not in the order written here:
    // Create() needs `pending`, and `sink` needs the descriptor Create() gave. Moving a member
    // below would hand an unset value to the next.
    explicit Output(const std::string& path) : pending(path), fd(pending.Create()), sink(fd) {}
    // Closes the descriptor while `sink` and `pending` still exist, since members are destroyed
    // after this body. It runs on every way out of the scope, a thrown CoreError included, which
    // is how the tests reach the case of an output that was not committed.
    ~Output() { close(fd); }
    void Commit() { pending.Commit(); }
    dcli::PendingOutput pending;
    int fd;
    dcli::FileSink sink;
};

// ---------------------------------------------------------------- fixtures

struct PartMade {
    // Used as the data window and the display window alike. It may start below zero, which the
    // round trips use to catch code that takes the first pixel to be at the origin.
    Box window;
    std::vector<std::pair<std::string, Imf::PixelType>> channels;
    Imf::Compression compression = Imf::ZIP_COMPRESSION;
    int tile = 0;  // > 0: tiles this size, one level
    // Left out of the header when empty. A file of several parts needs a name for each, all
    // different, so the tests that build one set it.
    std::string name{};
};

// All three sample types at once, so that 2-byte and 4-byte channels lie side by side in a chunk.
// A pixel takes 4 * 2 + 2 * 4 = 16 bytes.
const std::vector<std::pair<std::string, Imf::PixelType>> kFrameChannels = {
    {"A", Imf::HALF}, {"B", Imf::HALF}, {"G", Imf::HALF}, {"R", Imf::HALF}, {"Z", Imf::FLOAT}, {"id", Imf::UINT}};

// Builds a header with the display window equal to the data window. Parts that go into one file
// must share a display window, so a test with several parts has to set it again afterwards.
Imf::Header HeaderOf(const PartMade& p) {
    Imf::Header h(p.window, p.window);
    h.compression() = p.compression;
    // The type is set for scan lines too, because WriteWithLibrary reads it back from the header
    // to choose between writing tiles and writing rows.
    h.setType(p.tile > 0 ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    if (p.tile > 0) h.setTileDescription(Imf::TileDescription(unsigned(p.tile), unsigned(p.tile), Imf::ONE_LEVEL));
    if (!p.name.empty()) h.setName(p.name);
    for (const auto& [name, type] : p.channels) h.channels().insert(name, Imf::Channel(type));
    return h;
}

// Bytes of one stored sample: FLOAT and UINT both take 4, so only HALF needs telling apart.
size_t Bytes(Imf::PixelType t) { return t == Imf::HALF ? 2 : 4; }
// The window's corners are inclusive, hence the + 1: from -7 to 89 is 97 pixels.
size_t Width(const Imf::Header& h) { return size_t(h.dataWindow().max.x - h.dataWindow().min.x + 1); }
size_t Height(const Imf::Header& h) { return size_t(h.dataWindow().max.y - h.dataWindow().min.y + 1); }

// Samples with a rendered frame's texture (gradients, a fine pattern) and,
// here and there, the values codecs get wrong: infinities, NaNs with a
// payload, denormals, negative zero, the largest whole numbers.
Stored Texture(const Imf::Header& h, int seed) {
    Stored s;
    const size_t w = Width(h), ht = Height(h);
    // Counts on from `seed` with each channel and enters every sample's formula, so two channels
    // of a part, or two parts made with other seeds, hold different data. Swapped channels or
    // parts then show up as a mismatch.
    int c = seed;
    for (auto ch = h.channels().begin(); ch != h.channels().end(); ++ch, ++c) {
        const Imf::PixelType type = ch.channel().type;
        std::vector<char>& v = s[ch.name()];
        v.resize(w * ht * Bytes(type));
        for (size_t y = 0; y < ht; ++y)
            for (size_t x = 0; x < w; ++x) {
                const size_t i = y * w + x;
                const float f = std::sin(float(x) * 0.05f + float(c)) * 4.f + float(y) * 0.03f +
                                float((x * 7 + y * 13 + size_t(c)) % 5) * 0.001f;
                char* at = v.data() + i * Bytes(type);
                if (type == Imf::HALF) {
                    // The specials are given as bit patterns and go in by index: sample 5 is
                    // 0x7c00, sample 102 is 0xfc00, and after seven of them the list starts again
                    // at sample 684. Making them from float values could change a NaN's payload on
                    // the way.
                    static const uint16_t special[] = {0x7c00, 0xfc00, 0x7e01, 0x7d5a, 0x0001, 0x8000, 0x7bff};
                    const uint16_t bits = i % 97 == 5 ? special[(i / 97) % 7] : Imath::half(f).bits();
                    std::memcpy(at, &bits, 2);
                } else if (type == Imf::FLOAT) {
                    // The same idea with a step of 89: sample 3 takes the first pattern, sample 92
                    // the second. 0x7fc01234 is a quiet NaN and 0x7f812345 a signalling one, so a
                    // conversion that quiets NaNs changes the bits and fails the comparison.
                    static const uint32_t special[] = {0x7f800000, 0xff800000, 0x7fc01234, 0x7f812345, 0x00000001, 0x80000000};
                    const uint32_t bits = i % 89 == 3 ? special[(i / 89) % 6] : std::bit_cast<uint32_t>(f * 10.f);
                    std::memcpy(at, &bits, 4);
                } else {
                    // Sample 7 of every 61 lies near the top of the range, for instance 0xfffffff8
                    // at i = 7. The others are a product scrambled over the bits, shifted by the
                    // channel's number, with the low 32 bits kept.
                    const uint32_t u = i % 61 == 7 ? 0xffffffffu - uint32_t(i) : uint32_t(i * 2654435761u >> (c % 8));
                    std::memcpy(at, &u, 4);
                }
            }
    }
    return s;
}

// The C++ library writing parts from samples as stored.
void WriteWithLibrary(const std::string& path, const std::vector<Imf::Header>& headers, const std::vector<Stored>& parts) {
    // The library finishes the file when `out` is destroyed, so callers can read it as soon as
    // this function has returned, and no sooner.
    Imf::MultiPartOutputFile out(path.c_str(), headers.data(), int(headers.size()));
    for (int p = 0; p < int(headers.size()); ++p) {
        const Imf::Header& h = headers[size_t(p)];
        Imf::FrameBuffer fb;
        for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
            const size_t b = Bytes(c.channel().type);
            // Slice::Make takes a pointer to the window's first sample and works out the base the
            // library wants for pixel (0, 0). With a window starting at (-7, 13) a plain pointer
            // to the data would address the wrong memory.
            fb.insert(c.name(), Imf::Slice::Make(c.channel().type, parts[size_t(p)].at(c.name()).data(), h.dataWindow(), b,
                                                 b * Width(h)));
        }
        if (h.type() == Imf::TILEDIMAGE) {
            Imf::TiledOutputPart o(out, p);
            o.setFrameBuffer(fb);
            // Tile ranges are inclusive, hence the - 1. Level 0 is all there is, since HeaderOf
            // makes tiles of one level; WriteRowsPart has its own loop for mipmaps.
            o.writeTiles(0, o.numXTiles(0) - 1, 0, o.numYTiles(0) - 1, 0);
        } else {
            Imf::OutputPart o(out, p);
            o.setFrameBuffer(fb);
            // Takes a number of rows, not a last row. The library goes through them in the
            // header's line order and finds each by its y in the frame buffer, so a part of
            // decreasing order needs no reordering of the samples.
            o.writePixels(int(Height(h)));
        }
    }
}

// The C++ library reading a part, as stored or as floats.
Imf::Header LibraryHeader(const std::string& path, int part) {
    // The header is returned as a copy, since the file it belongs to closes at the end of this
    // function.
    Imf::MultiPartInputFile in(path.c_str());
    return in.header(part);
}
// Reads every channel of a part into the slice `slice` makes for it.
void ReadByLibrary(const std::string& path, int part,
                   const std::function<Imf::Slice(const Imf::Header&, const char*, const Imf::Channel&)>& slice) {
    Imf::MultiPartInputFile in(path.c_str());
    // An InputPart gives a tiled part as rows too, so the same call reads both kinds of layout and
    // the callers need not tell them apart.
    Imf::InputPart p(in, part);
    const Imf::Header& h = p.header();
    Imf::FrameBuffer fb;
    // `slice` is called once for each channel, before any pixel is read. The memory it points to
    // has to stay where it is until readPixels below has filled it.
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) fb.insert(c.name(), slice(h, c.name(), c.channel()));
    p.setFrameBuffer(fb);
    // Rows are named by their y in the data window, both ends included, not counted from 0.
    p.readPixels(h.dataWindow().min.y, h.dataWindow().max.y);
}
Stored StoredByLibrary(const std::string& path, int part) {
    Stored s;
    ReadByLibrary(path, part, [&](const Imf::Header& h, const char* name, const Imf::Channel& c) {
        const size_t b = Bytes(c.type);
        // A std::map does not move its entries as it grows, so the slices made for earlier
        // channels keep pointing at valid vectors while later ones are added.
        std::vector<char>& v = s[name];
        v.assign(Width(h) * Height(h) * b, 0);
        // Asks for the type the channel is stored in, so the library converts nothing and NaN
        // payloads come through as they lie in the file.
        return Imf::Slice::Make(c.type, v.data(), h.dataWindow(), b, b * Width(h));
    });
    return s;
}
// Asks for FLOAT whatever the channel's type, which makes the library convert halves and whole
// numbers itself. That gives the reference FloatsByCore is held against, bit for bit.
Floats FloatsByLibrary(const std::string& path, int part) {
    Floats f;
    ReadByLibrary(path, part, [&](const Imf::Header& h, const char* name, const Imf::Channel&) {
        std::vector<float>& v = f[name];
        v.assign(Width(h) * Height(h), 0.f);
        return Imf::Slice::Make(Imf::FLOAT, v.data(), h.dataWindow(), 4, 4 * Width(h));
    });
    return f;
}

// The library's own checker (its C++ and C core readings both): false when
// it finds nothing wrong.
bool LibraryFindsFault(const std::string& path) { return Imf::checkOpenEXRFile(path.c_str(), false, false, true); }

// Ours, writing parts from samples as stored (each file held to the
// library's checker) and reading them back.
void WriteWithCore(const std::string& path, const std::vector<Imf::Header>& headers, const std::vector<Stored>& parts,
                   const Threads& threads = {8, {}}) {
    // Declared before the writer so that it is destroyed after it: the writer holds the sink
    // inside `file`.
    Output file(path);
    CoreWriter out(file.sink, path, headers);
    for (int p = 0; p < int(headers.size()); ++p) {
        std::map<std::string, ChannelSource> sources;
        // Hands over a pointer into `parts`, which the caller keeps alive for the whole call.
        for (const auto& [name, bytes] : parts[size_t(p)]) sources[name] = ChannelSource::Stored(bytes.data());
        out.WritePart(p, sources, threads);
    }
    // Finish comes before Commit because it throws when a part is missing. Commit is then not
    // reached, and no half-written file appears under `path`.
    out.Finish();
    file.Commit();
    // Can only run after Commit, when the file is in place under its name. An EXPECT rather than
    // an ASSERT, so that the caller's sample comparisons still run and show what is wrong.
    EXPECT_FALSE(LibraryFindsFault(path)) << path;
}
// Reads every channel of a part into the target `target` makes for it.
void ReadByCore(const std::string& path, int part, const Threads& threads,
                const std::function<ChannelTarget(const PartLayout&, const ChannelLayout&)>& target) {
    CoreFile file(path);
    const PartLayout l = LayoutOf(file.context(), part, path);
    std::map<std::string, ChannelTarget> targets;
    // Asks for every channel the file itself declares. The callers' comparisons of whole maps
    // therefore also notice a channel that is missing or has been added.
    for (const ChannelLayout& c : l.channels) targets[c.name] = target(l, c);
    ReadPart(file.context(), part, targets, threads);
}
Stored StoredByCore(const std::string& path, int part, const Threads& threads = {8, {}}) {
    Stored s;
    ReadByCore(path, part, threads, [&](const PartLayout& l, const ChannelLayout& c) {
        std::vector<char>& v = s[c.name];
        // The casts come before the products, so the size is worked out in size_t and not in the
        // layout's own types. The zero fill makes a sample the reader skipped come out the same on
        // every run.
        v.assign(size_t(l.width) * size_t(l.height) * size_t(c.bytes), 0);
        return ChannelTarget::Stored(v.data());
    });
    return s;
}
Floats FloatsByCore(const std::string& path, int part) {
    Floats f;
    ReadByCore(path, part, {4, {}}, [&](const PartLayout& l, const ChannelLayout& c) {
        std::vector<float>& v = f[c.name];
        v.assign(size_t(l.width) * size_t(l.height), 0.f);
        // The strides here count floats: 1 to the next sample, the width to the next row. The
        // library's slices in FloatsByLibrary count bytes for the same layout, 4 and 4 * width.
        return ChannelTarget::Floats(v.data(), 1, size_t(l.width));
    });
    return f;
}

// Floats compared bit for bit (NaNs with their payloads).
void ExpectSameBits(const Floats& a, const Floats& b) {
    // Equal sizes, together with at() throwing for a name `b` lacks, mean that both maps hold the
    // same channels. A loop over `a` alone would miss extra ones in `b`.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, v] : a) {
        const std::vector<float>& w = b.at(name);
        ASSERT_EQ(v.size(), w.size()) << name;
        // Comparing floats with == would call two equal NaNs different and take -0 for 0; memcmp
        // does neither.
        EXPECT_EQ(std::memcmp(v.data(), w.data(), v.size() * sizeof(float)), 0) << "channel " << name;
    }
}

void PutBytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the caller opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using ExrCore = testing_kv::FolderTest;

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    const char* what;
    PartMade part;
};

// Each file is checked in two directions. The library's reading catches a writer that breaks the
// format, even where our reader would undo the same mistake; our own reading then has to give the
// same samples.
TEST_F(ExrCore, FilesItWritesAreTheLibrarysSamplesExactlyAndPassItsChecker) {
    const auto rgbaz = kFrameChannels;
    // The last name is longer than 31 bytes, the limit for short names in the format. It also
    // sorts between "a" and "b" although it is given last, so the channels' order in the file
    // differs from the order here.
    const std::vector<std::pair<std::string, Imf::PixelType>> many = {
        {"a", Imf::HALF}, {"b", Imf::FLOAT}, {"c", Imf::UINT}, {"d", Imf::HALF}, {"e", Imf::HALF},
        {"f", Imf::FLOAT}, {"g", Imf::HALF}, {"a.channel.name.longer.than.thirty.one.bytes", Imf::HALF}};
    // Sizes picked to leave remainders. Rect(-7, 13, 89, 65) has 53 rows, which at ZIP's 16 rows a
    // chunk is three full chunks and one of 5. Rect(3, -5, 47, 31) is 45 by 37 pixels, so of its 3
    // by 3 tiles of 16 the last column is 13 wide and the last row 5 high.
    const RoundTrip cases[] = {
        {"zip, odd window off the origin", {Rect(-7, 13, 89, 65), rgbaz, Imf::ZIP_COMPRESSION}},
        {"zips, odd window off the origin", {Rect(-7, 13, 89, 65), rgbaz, Imf::ZIPS_COMPRESSION}},
        {"piz", {Rect(-7, 13, 89, 65), rgbaz, Imf::PIZ_COMPRESSION}},
        {"rle", {Rect(-7, 13, 89, 65), rgbaz, Imf::RLE_COMPRESSION}},
        {"none", {Rect(-7, 13, 89, 65), rgbaz, Imf::NO_COMPRESSION}},
        {"zip, one row", {Rect(3, -2, 300, -2), rgbaz, Imf::ZIP_COMPRESSION}},
        {"zips, one row", {Rect(3, -2, 300, -2), rgbaz, Imf::ZIPS_COMPRESSION}},
        {"zip, one pixel", {Rect(5, 5, 5, 5), rgbaz, Imf::ZIP_COMPRESSION}},
        {"zip, rows not a whole number of chunks", {Rect(0, 0, 63, 40), rgbaz, Imf::ZIP_COMPRESSION}},
        {"zip, tiles over an odd window", {Rect(3, -5, 47, 31), rgbaz, Imf::ZIP_COMPRESSION, 16}},
        {"zips, tiles", {Rect(0, 0, 40, 40), rgbaz, Imf::ZIPS_COMPRESSION, 8}},
        {"piz, tiles", {Rect(3, -5, 47, 31), rgbaz, Imf::PIZ_COMPRESSION, 16}},
        {"zip, eight channels, a long name", {Rect(0, 0, 70, 33), many, Imf::ZIP_COMPRESSION}},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        const Imf::Header h = HeaderOf(c.part);
        const Stored samples = Texture(h, 1);
        const std::string path = P("out.exr");
        WriteWithCore(path, {h}, {samples});
        EXPECT_EQ(StoredByLibrary(path, 0), samples) << "the library reads other samples";
        EXPECT_EQ(StoredByCore(path, 0), samples) << "we read other samples";
        // The comparisons above read samples as stored. This one goes through the conversion to
        // float, which is separate work for both readers.
        ExpectSameBits(FloatsByCore(path, 0), FloatsByLibrary(path, 0));
        // One thread, the same file.
        const std::string one = P("one.exr");
        // The file above was written with WriteWithCore's default of 8 threads; the same samples
        // written with one must give the same bytes.
        WriteWithCore(one, {h}, {samples}, {1, {}});
        EXPECT_EQ(testing_kv::Slurp(one), testing_kv::Slurp(path)) << "the bytes depend on the threads";
    }
}

TEST_F(ExrCore, FilesTheLibraryWritesDecodeToItsSamples) {
    const Imf::Compression compressions[] = {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION,
                                             Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION,  Imf::PXR24_COMPRESSION,
                                             Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION};
    for (const Imf::Compression compression : compressions)
        for (const int tile : {0, 16}) {
            SCOPED_TRACE(std::to_string(int(compression)) + (tile ? " tiled" : " scan lines"));
            // 80 by 49 pixels: with ZIP's 16 rows a chunk the last chunk holds a single row, and
            // with tiles of 16 the last row of tiles is one pixel high.
            Imf::Header h = HeaderOf({Rect(-3, 2, 76, 50), kFrameChannels, compression, tile});
            // The chunks stored last row first, or (tiles) in no order.
            h.lineOrder() = tile ? Imf::RANDOM_Y : Imf::DECREASING_Y;
            const std::string path = P("library.exr");
            WriteWithLibrary(path, {h}, {Texture(h, 2)});
            // Checked first because the comparisons only matter for the command if its table
            // really sends such a part to the core for reading.
            ASSERT_EQ(dcli::CoderFor(LibraryHeader(path, 0), dcli::Use::Read), dcli::Coder::Core);
            // Held against the library's reading and not against Texture's samples: PXR24, B44 and
            // B44A lose precision, so what is right is what the library decodes.
            EXPECT_EQ(StoredByCore(path, 0), StoredByLibrary(path, 0));
            ExpectSameBits(FloatsByCore(path, 0), FloatsByLibrary(path, 0));
            h.lineOrder() = Imf::INCREASING_Y;
            WriteWithLibrary(path, {h}, {Texture(h, 3)});
            EXPECT_EQ(StoredByCore(path, 0), StoredByLibrary(path, 0));
        }
}

TEST_F(ExrCore, FloatsBecomeEachChannelsTypeAsTheCommandConvertsThem) {
    // An interleaved RGBA picture with padded rows, written into half, float
    // and whole-number channels: half rounded to the nearest (65519 stays
    // finite, 65520 does not), float as it is, whole numbers as the library
    // converts them (negatives and NaN to 0, the too large to the largest).
    const std::vector<float> special = {0.f, -0.f, 1.f / 3.f, 65504.f, 65519.f, 65520.f, 1e-7f, 6e-8f, -2.5f,
                                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN(), 4294967295.f, 5e9f, 123456.7f};
    const int w = 37, ht = 21;
    // 4 * 37 + 3 = 151 floats, of which the last three are padding. A coder that took the row to
    // be 4 * w would slip by three floats with every row.
    const size_t row = 4 * size_t(w) + 3;  // floats from one row to the next
    std::vector<float> picture(row * ht, 7.f);
    // The picture is soft values, with a special one wherever (x + y + c) divides by 11. At x =
    // 10, y = 1, c = 0 the index is 10 + 37 = 47, and 47 % 15 = 2 picks 1/3. The index moves with
    // the place, so specials reach all four channels and with them every conversion.
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                picture[size_t(y) * row + size_t(x) * 4 + size_t(c)] =
                    (x + y + c) % 11 == 0 ? special[size_t(x + y * w + c) % special.size()] : float(x - y) * 0.37f + float(c);
    const Imf::Header h = HeaderOf({Rect(10, 20, 10 + w - 1, 20 + ht - 1),
                                    {{"A", Imf::FLOAT}, {"B", Imf::UINT}, {"G", Imf::HALF}, {"R", Imf::HALF}},
                                    Imf::ZIP_COMPRESSION});
    const std::string path = P("floats.exr");
    {
        Output file(path);
        CoreWriter out(file.sink, path, {h});
        // Each source starts at its own channel's float in the first pixel, then steps 4 floats to
        // the next pixel and `row` floats to the next row.
        out.WritePart(0, {{"R", ChannelSource::Floats(picture.data() + 0, 4, row)},
                          {"G", ChannelSource::Floats(picture.data() + 1, 4, row)},
                          {"B", ChannelSource::Floats(picture.data() + 2, 4, row)},
                          {"A", ChannelSource::Floats(picture.data() + 3, 4, row)}},
                      {3, {}});
        out.Finish();
        file.Commit();
    }
    EXPECT_FALSE(LibraryFindsFault(path));
    const Stored s = StoredByLibrary(path, 0);
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            // The float the writer was given for this pixel, from the interleaved picture; `i`
            // addresses the library's planar samples, which have no padding.
            auto at = [&](int c) { return picture[size_t(y) * row + size_t(x) * 4 + size_t(c)]; };
            uint16_t r, g;
            uint32_t b, a;
            std::memcpy(&r, s.at("R").data() + 2 * i, 2);
            std::memcpy(&g, s.at("G").data() + 2 * i, 2);
            std::memcpy(&b, s.at("B").data() + 4 * i, 4);
            std::memcpy(&a, s.at("A").data() + 4 * i, 4);
            ASSERT_EQ(r, Imath::half(at(0)).bits()) << x << "," << y;
            ASSERT_EQ(g, Imath::half(at(1)).bits()) << x << "," << y;
            ASSERT_EQ(b, Imf::floatToUint(at(2))) << x << "," << y;
            // Compared as bits, since the NaN among the specials would not be equal to itself as a
            // float.
            ASSERT_EQ(a, std::bit_cast<uint32_t>(at(3))) << x << "," << y;
        }

    // Read back into the same interleaved layout: every sample where it
    // belongs, converted as the library converts it, and the padding untouched.
    std::vector<float> back(row * ht, -1.f);
    {
        CoreFile file(path);
        ReadPart(file.context(), 0,
                 {{"R", ChannelTarget::Floats(back.data() + 0, 4, row)},
                  {"G", ChannelTarget::Floats(back.data() + 1, 4, row)},
                  {"B", ChannelTarget::Floats(back.data() + 2, 4, row)},
                  {"A", ChannelTarget::Floats(back.data() + 3, 4, row)}},
                 {2, {}});
    }
    // The reference is the library's reading of the file and not `picture`: halves and whole
    // numbers have lost part of their values by now.
    const Floats library = FloatsByLibrary(path, 0);
    const char* names[] = {"R", "G", "B", "A"};
    for (int y = 0; y < ht; ++y) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const float ours = back[size_t(y) * row + size_t(x) * 4 + size_t(c)];
                const float theirs = library.at(names[c])[size_t(y) * size_t(w) + size_t(x)];
                ASSERT_EQ(std::bit_cast<uint32_t>(ours), std::bit_cast<uint32_t>(theirs)) << names[c] << x << "," << y;
            }
        // The buffer was filled with -1, so a write into the three floats after a row's last pixel
        // shows here.
        for (size_t pad = 4 * size_t(w); pad < row; ++pad) ASSERT_EQ(back[size_t(y) * row + pad], -1.f);
    }
}

TEST_F(ExrCore, TheBytesOfAFileDoNotDependOnTheThreads) {
    // One scan line a chunk, hundreds of chunks finishing out of order.
    const Imf::Header h = HeaderOf({Rect(0, 0, 255, 399), kFrameChannels, Imf::ZIPS_COMPRESSION});
    const Stored samples = Texture(h, 3);
    WriteWithCore(P("one.exr"), {h}, {samples}, {1, {}});
    const std::string one = testing_kv::Slurp(P("one.exr"));
    // The caller's own runner, running the tasks last first.
    RunTasks backwards = [](int count, const std::function<void(int)>& task) {
        // A runner has to call the task once for each number from 0 to count - 1 and come back
        // only when all have ended. The joins do the second part; without them the writer could go
        // on with chunks that are not ready.
        std::vector<std::thread> threads;
        for (int t = count - 1; t >= 0; --t) threads.emplace_back(task, t);
        for (std::thread& t : threads) t.join();
    };
    for (const Threads& threads : {Threads{8, {}}, Threads{15, {}}, Threads{5, backwards}}) {
        // Threads finish in another order from run to run, so a fault in the ordering may need
        // several tries to show.
        for (int run = 0; run < 3; ++run) {
            WriteWithCore(P("many.exr"), {h}, {samples}, threads);
            ASSERT_EQ(testing_kv::Slurp(P("many.exr")), one) << threads.count << " threads, run " << run;
        }
    }
    // The reader gets the same treatment, with one thread and with the backwards runner: its rows
    // have to land in their places whatever order the chunks are decoded in.
    EXPECT_EQ(StoredByCore(P("one.exr"), 0, {1, {}}), samples);
    EXPECT_EQ(StoredByCore(P("one.exr"), 0, {5, backwards}), samples);
}

// ---------------------------------------------------------------- several parts

// An attribute's value as the library writes it, to compare two of them.
std::string ValueBytes(const Imf::Attribute& a) {
    // Attributes have no comparison through their base class, so their serialised values are
    // compared instead. The 2 is the file version the library's interface asks for.
    Imf::StdOSStream os;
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
    beauty.insert("a.custom.attribute.name.longer.than.thirty.one", Imf::StringAttribute("long"));
    beauty.pixelAspectRatio() = 1.25f;
    beauty.screenWindowCenter() = Imath::V2f(0.5f, 0.25f);
    // The attributes all parts share must agree.
    Imf::Header matte =
        HeaderOf({Rect(-4, -4, 60, 30), {{"matte", Imf::HALF}, {"Z", Imf::FLOAT}}, Imf::PIZ_COMPRESSION, 16, "matte"});
    Imf::Header dwaa =
        HeaderOf({Rect(0, 0, 50, 70), {{"R", Imf::HALF}, {"G", Imf::HALF}}, Imf::DWAA_COMPRESSION, 0, "dwaa"});
    for (Imf::Header* h : {&matte, &dwaa}) {
        // HeaderOf made each part's display window its own data window, so the three would
        // disagree and the library would refuse to write them into one file.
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
        // The headers are taken from the written file and not from those built above, so they hold
        // whatever the library put in when it wrote them.
        for (int p = 0; p < 3; ++p) out_headers.push_back(LibraryHeader(P("in.exr"), p));
        Output file(P("out.exr"));
        CoreWriter out(file.sink, "out.exr", out_headers);
        const Stored decoded = StoredByCore(P("in.exr"), 0);
        std::map<std::string, ChannelSource> sources;
        for (const auto& [name, bytes] : decoded) sources[name] = ChannelSource::Stored(bytes.data());
        // The parts go in the order of their numbers; MisuseFailsWithAnErrorAndLeavesNoFile shows
        // the writer refusing part 1 while part 0 is still to come.
        out.WritePart(0, sources, {4, {}});
        out.CopyPart(1, in.context(), 1);
        out.CopyPart(2, in.context(), 2);
        out.Finish();
        file.Commit();
    }
    EXPECT_FALSE(LibraryFindsFault(P("out.exr")));
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("part " + std::to_string(p));
        const Imf::Header a = LibraryHeader(P("in.exr"), p), b = LibraryHeader(P("out.exr"), p);
        // Goes over the input's attributes and looks for each in the output, by name, type and
        // value. The shorter loop further down goes the other way, so nothing may be lost and
        // nothing may be added.
        for (auto i = a.begin(); i != a.end(); ++i) {
            const auto o = b.find(i.name());
            if (o == b.end()) {
                ADD_FAILURE() << "no attribute " << i.name();
                continue;
            }
            EXPECT_STREQ(o.attribute().typeName(), i.attribute().typeName()) << i.name();
            EXPECT_EQ(ValueBytes(o.attribute()), ValueBytes(i.attribute())) << i.name();
        }
        for (auto i = b.begin(); i != b.end(); ++i) EXPECT_TRUE(a.find(i.name()) != a.end()) << "new attribute " << i.name();
        // The library decodes both files, so this also holds for the lossy DWAA part: its chunks
        // were copied as they were, and equal chunks decode to equal samples.
        EXPECT_EQ(StoredByLibrary(P("out.exr"), p), StoredByLibrary(P("in.exr"), p));
    }
}

// ---------------------------------------------------------------- damage

// A file the library wrote and where its chunks lie.
struct Anatomy {
    std::string bytes;
    // Offsets from the start of the file. This holds for files of one part; with several, a part
    // number would stand before each row.
    std::vector<uint64_t> leaders;  // each chunk's: its row, its size, then its data
    uint64_t table = 0;             // the offset table
    // Reads the size from `bytes` each time, 4 bytes after the row number, so after a put32 on
    // that field it gives the changed value.
    uint32_t size(int chunk) const {
        uint32_t n;
        std::memcpy(&n, bytes.data() + leaders[size_t(chunk)] + 4, 4);
        return n;
    }
    // Overwrites in place and leaves the length alone, so every other offset still holds. The
    // bytes are copied as the machine holds them, which fits the format's little-endian numbers on
    // a little-endian processor.
    void put32(uint64_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    void put64(uint64_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
};

Anatomy Dissect(const std::string& path, int chunks) {
    Anatomy a;
    a.bytes = testing_kv::Slurp(path);
    CoreFile file(path);
    for (int i = 0; i < chunks; ++i) {
        exr_chunk_info_t c{};
        // Row i * 16 is the first row of chunk i for ZIP in a window that starts at row 0, so this
        // serves only files made that way. EXPECT is used because ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_EQ(exr_read_scanline_chunk_info(file.context(), 0, i * 16, &c), EXR_ERR_SUCCESS);
        // The core gives where the data starts; the row and the size before it take 4 bytes each.
        a.leaders.push_back(c.data_offset - 8);
    }
    // The table ends where the first chunk begins and holds 8 bytes for each chunk. This relies on
    // chunk 0 being the first in the file, as it is with increasing line order.
    a.table = a.leaders[0] - 8 * uint64_t(chunks);
    return a;
}

TEST_F(ExrCore, DamagedFilesFailWithAnError) {
    // Four chunks of 16 rows; the first chunk's size and data must stay as
    // they are for the leader offsets to hold.
    const Imf::Header h = HeaderOf({Rect(0, 0, 63, 63), {{"G", Imf::HALF}, {"Z", Imf::FLOAT}}, Imf::ZIP_COMPRESSION});
    WriteWithLibrary(P("good.exr"), {h}, {Texture(h, 7)});
    const Anatomy good = Dissect(P("good.exr"), 4);
    ASSERT_EQ(good.table + 32, good.leaders[0]);
    std::string short_stream;  // a zlib stream of fewer bytes than a chunk's pixels
    {
        // One row of 64 halves is 128 bytes, while a chunk of the good file holds 64 * 16 * (2 +
        // 4) = 6144. The stream is sound in itself and simply ends too early. Zeros are used
        // because they compress well.
        const Imf::Header small = HeaderOf({Rect(0, 0, 63, 0), {{"G", Imf::HALF}}, Imf::ZIP_COMPRESSION});
        WriteWithLibrary(P("small.exr"), {small}, {{{"G", std::vector<char>(128, 0)}}});
        const Anatomy s = Dissect(P("small.exr"), 1);
        // Skips the 8 bytes of row and size, leaving just the zlib stream.
        short_stream = s.bytes.substr(s.leaders[0] + 8, s.size(0));
        ASSERT_LT(short_stream.size(), 128u);  // deflated, not stored
    }
    struct Damage {
        const char* what;
        std::function<void(Anatomy&)> apply;
    };
    // Each entry changes one thing in a copy of the good file. Cutting at `table` + 12 leaves the
    // first offset and half of the second. The checksum case flips a bit in the stream's last
    // byte, which belongs to the checksum zlib puts at the end, so the compressed data before it
    // is untouched.
    const Damage damages[] = {
        {"the file cut in its last chunk", [](Anatomy& a) { a.bytes.resize(a.leaders[3] + 8 + a.size(3) / 2); }},
        {"the file cut in its offset table", [](Anatomy& a) { a.bytes.resize(a.table + 12); }},
        {"an offset pointing at another chunk", [](Anatomy& a) { a.put64(a.table + 8, a.leaders[2]); }},
        {"an offset pointing into a chunk's data", [](Anatomy& a) { a.put64(a.table + 16, a.leaders[2] + 20); }},
        {"a chunk's row that is another's", [](Anatomy& a) { a.put32(a.leaders[2], 0); }},
        {"a size past the end of the file", [](Anatomy& a) { a.put32(a.leaders[3] + 4, a.size(3) + 1000); }},
        {"a size larger than the chunk's pixels", [](Anatomy& a) { a.put32(a.leaders[1] + 4, 0x7ffffff0); }},
        {"a negative size", [](Anatomy& a) { a.put32(a.leaders[1] + 4, 0x80000000u); }},
        {"a size that cuts the stream short", [](Anatomy& a) { a.put32(a.leaders[1] + 4, a.size(1) / 2); }},
        {"a size so small its pixels cannot fit", [](Anatomy& a) { a.put32(a.leaders[1] + 4, 2); }},
        {"garbage in the compressed data",
         [](Anatomy& a) {
             // Changes 50 bytes, starting 10 into the third chunk's data, so that the stream still
             // begins as it should and goes wrong inside.
             for (uint64_t i = a.leaders[2] + 8 + 10; i < a.leaders[2] + 8 + 60; ++i) a.bytes[i] = char(0xa5 ^ i);
         }},
        {"a stream that inflates to too few bytes",
         [&](Anatomy& a) {
             // Cuts right after the last chunk's row and size, puts the short stream there and
             // sets the size to match. Only the last chunk can be exchanged like this, since a new
             // length anywhere else would move the chunks behind it.
             a.bytes.resize(a.leaders[3] + 8);
             a.bytes += short_stream;
             a.put32(a.leaders[3] + 4, uint32_t(short_stream.size()));
         }},
        {"a checksum that does not match",
         [](Anatomy& a) { a.bytes[a.leaders[3] + 8 + a.size(3) - 1] ^= 0x40; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Anatomy a = good;
        d.apply(a);
        PutBytes(P("bad.exr"), a.bytes);
        // Opening is inside the try as well: some damage may be noticed there and some only in
        // ReadPart, and either will do. An exception of another type is not caught, so it fails
        // the test.
        try {
            CoreFile file(P("bad.exr"));
            // Sized from the good header, which none of the damages touches.
            std::vector<char> g(64 * 64 * 2), z(64 * 64 * 4);
            ReadPart(file.context(), 0, {{"G", ChannelTarget::Stored(g.data())}, {"Z", ChannelTarget::Stored(z.data())}},
                     {4, {}});
            ADD_FAILURE() << "read without an error";
        } catch (const CoreError& e) {
            // The message has to name the file, so that a user with many frames can tell which one
            // is broken.
            EXPECT_NE(std::string(e.what()).find(P("bad.exr")), std::string::npos) << e.what();
        }
    }
    // An offset table past the end of the file is rebuilt from the chunks,
    // as the C++ library rebuilds it.
    Anatomy a = good;
    // 1 << 40 lies a tebibyte into a file of a few kilobytes. The offsets in the list above stay
    // inside the file and lead to errors; this one is repaired, so the samples must equal those of
    // the undamaged file.
    a.put64(a.table + 8, 1ull << 40);
    PutBytes(P("rebuilt.exr"), a.bytes);
    EXPECT_EQ(StoredByCore(P("rebuilt.exr"), 0), StoredByLibrary(P("good.exr"), 0));
}

TEST_F(ExrCore, BytesDamagedAnywhereReadOrFailButNeverCrash) {
    // Scan lines and tiles; a few bytes changed at random (the same ones
    // every run), each file read whole: what is read or refused is the
    // library's business, what may not happen is a crash or a read out of
    // bounds (the asan preset runs this too).
    for (const int tile : {0, 16}) {
        const Imf::Header h = HeaderOf({Rect(0, 0, 47, 39), {{"G", Imf::HALF}, {"Z", Imf::FLOAT}}, Imf::ZIP_COMPRESSION, tile});
        WriteWithCore(P("good.exr"), {h}, {Texture(h, 9)});
        const std::string good = testing_kv::Slurp(P("good.exr"));
        // A fixed start, set again for each layout, so a failing round can be repeated. It must
        // not be 0: the shifts and XORs below would then give 0 for ever.
        uint64_t state = 88172645463325252ull;
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        int refused = 0;
        for (int round = 0; round < 150; ++round) {
            std::string bytes = good;
            // Changes one to four bytes. The right side of an assignment is evaluated first, so
            // the new value is drawn before the position. Two changes may hit the same place, or
            // put back the value that was there.
            for (int k = 0, n = 1 + int(next() % 4); k < n; ++k) bytes[next() % bytes.size()] = char(next());
            PutBytes(P("bad.exr"), bytes);
            try {
                // The targets as large as the header now says (within reason).
                CoreFile file(P("bad.exr"));
                const PartLayout l = LayoutOf(file.context(), 0, "bad.exr");
                // The damage may have changed the window. Anything above 48 * 40 * 4 = 7680
                // pixels, four times the real picture, is passed over by throwing the same error
                // type, so it counts among the refused.
                if (uint64_t(l.width) * uint64_t(l.height) > 48 * 40 * 4) throw CoreError("too large to try");
                std::vector<std::vector<char>> buffers;
                std::map<std::string, ChannelTarget> targets;
                for (const ChannelLayout& c : l.channels) {
                    buffers.emplace_back(size_t(l.width) * size_t(l.height) * size_t(c.bytes));
                    // The pointer stays valid although `buffers` grows: growing moves the inner
                    // vectors, and a moved vector keeps its memory.
                    targets[c.name] = ChannelTarget::Stored(buffers.back().data());
                }
                ReadPart(file.context(), 0, targets, {3, {}});
            } catch (const CoreError&) {
                ++refused;
            }
        }
        // Guards the test itself. If no round were refused, the changes would not be reaching
        // anything the reader looks at. The files passed over as too large count here too.
        EXPECT_GT(refused, 0);
    }
}

TEST_F(ExrCore, AnUncompressedChunkOfTheWrongSizeFails) {
    const Imf::Header h = HeaderOf({Rect(0, 0, 31, 4), {{"G", Imf::HALF}}, Imf::NO_COMPRESSION});
    WriteWithLibrary(P("none.exr"), {h}, {Texture(h, 8)});
    std::string bytes = testing_kv::Slurp(P("none.exr"));
    // The last scan line's size, one sample short.
    const uint64_t last = bytes.size() - 64 - 8;
    uint32_t size;
    std::memcpy(&size, bytes.data() + last + 4, 4);
    // Confirms that the offset worked out above really points at the size field; otherwise the
    // change below would damage something else.
    ASSERT_EQ(size, 64u);
    size = 62;
    std::memcpy(bytes.data() + last + 4, &size, 4);
    PutBytes(P("none.exr"), bytes);
    std::vector<char> g(32 * 5 * 2);
    CoreFile file(P("none.exr"));
    EXPECT_THROW(ReadPart(file.context(), 0, {{"G", ChannelTarget::Stored(g.data())}}), CoreError);
}

// ---------------------------------------------------------------- what stays with the library

// A part with what one row of the table at the head of cli/exr/exr.h fits,
// written by the library (a deep part with no samples, a subsampled channel,
// every level of a mipmap).
void WriteRowsPart(const std::string& path, const Imf::Header& h) {
    if (dcli::DeepSamples(h)) {
        Imf::MultiPartOutputFile out(path.c_str(), &h, 1);
        Imf::DeepScanLineOutputPart part(out, 0);
        // Zero samples in every pixel, which is why the sample pointers below can all be null:
        // there is nothing for the library to follow them to.
        std::vector<unsigned> counts(Width(h) * Height(h), 0);
        Imf::DeepFrameBuffer fb;
        fb.insertSampleCountSlice(Imf::Slice::Make(Imf::UINT, counts.data(), h.dataWindow()));
        std::vector<float*> z(counts.size(), nullptr);
        // Three strides in bytes: one pointer to the next pixel, a row of pointers to the next
        // row, and 4 from one sample to the next within a pixel. The plain data pointer serves as
        // the base because this part's window starts at the origin.
        fb.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(z.data()), sizeof(float*),
                                      Width(h) * sizeof(float*), 4));
        part.setFrameBuffer(fb);
        part.writePixels(int(Height(h)));
    } else if (dcli::SubsampledChannels(h)) {
        // BY has one sample for every 2 by 2 pixels. For the 8 by 8 part that is 16 halves, or 32
        // bytes: Width * Height / 2.
        std::vector<char> y(Width(h) * Height(h) * 2, 0), by(Width(h) * Height(h) / 2, 0);
        Imf::FrameBuffer fb;
        fb.insert("Y", Imf::Slice(Imf::HALF, y.data(), 2, 2 * Width(h)));
        // A row of BY holds half as many samples of 2 bytes each, so the step between its rows
        // equals the width in bytes. The last two numbers are the sampling and must match the
        // channel's in the header.
        fb.insert("BY", Imf::Slice(Imf::HALF, by.data(), 2, Width(h), 2, 2));
        Imf::MultiPartOutputFile out(path.c_str(), &h, 1);
        Imf::OutputPart part(out, 0);
        part.setFrameBuffer(fb);
        part.writePixels(int(Height(h)));
    } else if (dcli::TilesOfSeveralLevels(h)) {
        const Stored s = Texture(h, 4);
        Imf::MultiPartOutputFile out(path.c_str(), &h, 1);
        Imf::TiledOutputPart part(out, 0);
        Imf::FrameBuffer fb;
        fb.insert("Y", Imf::Slice::Make(Imf::HALF, s.at("Y").data(), h.dataWindow(), 2, 2 * Width(h)));
        part.setFrameBuffer(fb);
        // A 16 by 16 part has five levels, from 16 down to 1. All are written from the one
        // full-size buffer, so a smaller level holds its first corner and not a scaled picture;
        // the tests need levels, not their looks.
        for (int level = 0; level < part.numLevels(); ++level)
            part.writeTiles(0, part.numXTiles(level) - 1, 0, part.numYTiles(level) - 1, level);
    } else {
        WriteWithLibrary(path, {h}, {Texture(h, 1)});
    }
}

TEST_F(ExrCore, EachRowOfThePathTableIsWhatTheCoreCanDo) {
    // For every row of dcli::kCoderRules, a part it fits: the table's
    // choice for each use, and the core doing what the row gives it and
    // refusing, before anything is written, what the row leaves to the
    // library. The parts no row fits go to the core for every use.
    using dcli::Coder;
    Imf::Header deep = HeaderOf({Rect(0, 0, 7, 7), {{"Z", Imf::FLOAT}}, Imf::ZIPS_COMPRESSION});
    deep.setType(Imf::DEEPSCANLINE);
    Imf::Header sub = HeaderOf({Rect(0, 0, 7, 7), {{"Y", Imf::HALF}}, Imf::ZIP_COMPRESSION});
    // Sampling by 2 needs a window that starts and measures in whole steps of 2, which 8 by 8 from
    // the origin does.
    sub.channels().insert("BY", Imf::Channel(Imf::HALF, 2, 2));
    Imf::Header mip = HeaderOf({Rect(0, 0, 15, 15), {{"Y", Imf::HALF}}, Imf::ZIP_COMPRESSION, 8});
    mip.setTileDescription(Imf::TileDescription(8, 8, Imf::MIPMAP_LEVELS));
    Imf::Header decreasing = HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}});
    decreasing.lineOrder() = Imf::DECREASING_Y;
    struct Row {
        const char* what;  // the row's, or "" for none
        Imf::Header header;
    };
    // The names have to match the table's `what` texts to the letter, since the loop below finds
    // each part's rule by comparing them.
    std::vector<Row> rows = {{"deep samples", deep},
                             {"subsampled channels", sub},
                             {"tiles of several levels", mip},
                             {"decreasing line order", decreasing}};
    for (const Imf::Compression c : {Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION})
        rows.push_back({"DWAA or DWAB compression", HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}, c})});
    for (const Imf::Compression c : {Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION})
        rows.push_back({"PXR24, B44 or B44A compression", HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}, c})});
    for (const Imf::Compression c : {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION,
                                     Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION})
        for (const int tile : {0, 8}) rows.push_back({"", HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}, c, tile})});
    std::set<std::string> seen;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(*row.what ? row.what : "no row") + ", compression " +
                     std::to_string(int(row.header.compression())));
        // The rows this part fits: just the one it was made for.
        Coder read = Coder::Core, copied = Coder::Core, encoded = Coder::Core;
        for (const dcli::CoderRule& rule : dcli::kCoderRules) {
            // Checks both ways: the part fits the rule it was made for, and fits no other. A rule
            // that became too wide would fail here, as would one that no longer sees its own case.
            EXPECT_EQ(rule.has(row.header), rule.what == std::string(row.what)) << rule.what;
            if (rule.what == std::string(row.what)) {
                std::tie(read, copied, encoded) = std::tie(rule.read, rule.copied, rule.encoded);
                seen.insert(rule.what);
            }
        }
        EXPECT_EQ(dcli::CoderFor(row.header, dcli::Use::Read), read);
        EXPECT_EQ(dcli::CoderFor(row.header, dcli::Use::Copied), copied);
        EXPECT_EQ(dcli::CoderFor(row.header, dcli::Use::Encoded), encoded);

        const std::string path = P("part.exr");
        WriteRowsPart(path, row.header);
        {
            // Opened for every kind of part, also those the core may not read: opening must work,
            // and the refusal has to come from ReadPart.
            CoreFile file(path);
            if (read == Coder::Core)
                EXPECT_EQ(StoredByCore(path, 0), StoredByLibrary(path, 0));
            else
                EXPECT_THROW(ReadPart(file.context(), 0, {}), CoreError);
        }
        const Imf::Header as_read = LibraryHeader(path, 0);
        if (copied == Coder::Core) {
            CoreFile file(path);
            {
                Output copy(P("copy.exr"));
                CoreWriter out(copy.sink, "copy.exr", {as_read});
                out.CopyPart(0, file.context(), 0);
                out.Finish();
                copy.Commit();
            }
            EXPECT_FALSE(LibraryFindsFault(P("copy.exr")));
            if (read == Coder::Core) { EXPECT_EQ(StoredByCore(P("copy.exr"), 0), StoredByCore(path, 0)); }
        } else {
            {
                Output file(P("never.exr"));
                // For such a part the constructor already refuses, before any part is begun. Since
                // nothing is committed, no file may appear.
                EXPECT_THROW(CoreWriter(file.sink, "never.exr", {as_read}), CoreError);
            }
            EXPECT_FALSE(fs::exists(P("never.exr")));
        }
        if (encoded == Coder::Core) {
            const Stored s = Texture(row.header, 5);
            WriteWithCore(P("encoded.exr"), {row.header}, {s});
            EXPECT_EQ(StoredByLibrary(P("encoded.exr"), 0), s);
        } else if (copied == Coder::Core) {
            // The lossy compressions: the file may be begun, but no part
            // encoded, and nothing is left behind.
            {
                Output file(P("lossy.exr"));
                CoreWriter out(file.sink, "lossy.exr", {row.header});
                const Stored s = Texture(row.header, 1);
                // The source named here is complete and of the right type, so the compression is
                // left as the cause of the error.
                EXPECT_THROW(out.WritePart(0, {{"Y", ChannelSource::Stored(s.at("Y").data())}}), CoreError);
            }
            EXPECT_FALSE(fs::exists(P("lossy.exr"))) << "an unfinished file is left behind";
        }
    }
    // Adding a rule to the table without adding a part for it above makes this fail.
    EXPECT_EQ(seen.size(), std::size(dcli::kCoderRules)) << "a row of the table has no case here";
}

TEST_F(ExrCore, MisuseFailsWithAnErrorAndLeavesNoFile) {
    const Imf::Header a = HeaderOf({Rect(0, 0, 15, 15), {{"G", Imf::HALF}, {"R", Imf::HALF}}, Imf::ZIP_COMPRESSION, 0, "a"});
    const Imf::Header b = HeaderOf({Rect(0, 0, 15, 15), {{"G", Imf::HALF}}, Imf::ZIP_COMPRESSION, 0, "b"});
    const Stored sa = Texture(a, 1), sb = Texture(b, 2);
    {
        Output file(P("x.exr"));
        CoreWriter out(file.sink, "x.exr", {a, b});
        // A refused call must leave the writer usable: the same part is written properly two lines
        // further down, on the same writer.
        EXPECT_THROW(out.WritePart(0, {{"G", ChannelSource::Stored(sa.at("G").data())}}), CoreError) << "R has no source";
        EXPECT_THROW(out.WritePart(1, {{"G", ChannelSource::Stored(sb.at("G").data())}}), CoreError) << "part 1 first";
        out.WritePart(0, {{"G", ChannelSource::Stored(sa.at("G").data())}, {"R", ChannelSource::Stored(sa.at("R").data())}});
        EXPECT_THROW(out.Finish(), CoreError) << "part 1 is missing";
    }
    EXPECT_FALSE(fs::exists(P("x.exr")));
    {
        // A copy from a part laid out otherwise.
        WriteWithLibrary(P("b.exr"), {b}, {sb});
        CoreFile in(P("b.exr"));
        Output file(P("y.exr"));
        CoreWriter out(file.sink, "y.exr", {a});
        EXPECT_THROW(out.CopyPart(0, in.context(), 0), CoreError);
    }
    EXPECT_FALSE(fs::exists(P("y.exr")));
    WriteWithCore(P("a.exr"), {a}, {sa});
    CoreFile file(P("a.exr"));
    std::vector<char> g(16 * 16 * 2);
    EXPECT_THROW(ReadPart(file.context(), 0, {{"B", ChannelTarget::Stored(g.data())}}), CoreError) << "no channel B";
    EXPECT_THROW(ReadPart(file.context(), 1, {}), CoreError) << "no part 1";
    EXPECT_THROW(CoreFile(P("missing.exr")), CoreError);
    PutBytes(P("text.exr"), "not an image at all");
    EXPECT_THROW(CoreFile(P("text.exr")), CoreError);
}

TEST_F(ExrCore, AFullDiskSaysSoAndLeavesNoFile) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the test needs root";
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    if (mount("defocara-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        const fs::path& at;
        // Runs on every way out of the test, a failed one too. MNT_DETACH takes the file system
        // off the tree even if something in it is still open.
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // 256 * 256 pixels of 16 bytes make 1 MiB, and without compression none of it shrinks, so 64
    // KiB cannot hold it.
    const Imf::Header h = HeaderOf({Rect(0, 0, 255, 255), kFrameChannels, Imf::NO_COMPRESSION});
    const std::string path = (disk / "full.exr").string();
    try {
        WriteWithCore(path, {h}, {Texture(h, 1)});
        ADD_FAILURE() << "written on a full disk";
    } catch (const CoreError& e) {
        EXPECT_NE(std::string(e.what()).find("the disk is full"), std::string::npos) << e.what();
    }
    // Checked while the small disk is still mounted, as `unmount` goes out of scope only after
    // this line. Later the path would be gone anyway and prove nothing.
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace

// Floats to half as Imath rounds them, to the bit, whichever conversion the
// processor offers: a sweep of the float bit patterns, the rounding edges
// of half, and NaNs of every kind (a signalling NaN passed through keeps
// its bits), read `stride` apart.
TEST(ExrHalves, FloatsBecomeHalvesAsImathRoundsThem) {
    // The second row holds the edges. 0x477fefff lies just under 65520 and rounds to 65504, while
    // 0x477ff000 is 65520 and becomes infinity. 0x33000000 is 2^-25, halfway to the smallest half,
    // and goes to 0; the next float above it does not. 0x38800000 is 2^-14, the smallest normal
    // half, and 0x387fffff is the float just below.
    std::vector<uint32_t> bits = {0x7f800001u, 0xff800001u, 0x7f802000u, 0x7fc00000u, 0xffffffffu, 0x7f800000u,
                                  0x477fefffu, 0x477ff000u, 0x33000000u, 0x33000001u, 0x38800000u, 0x387fffffu};
    // About 17 million patterns. The counter has 64 bits because a 32-bit one would wrap round and
    // not pass the limit. The step is odd, so the low bits vary as well.
    for (uint64_t b = 0; b <= 0xffffffffull; b += 251) bits.push_back(uint32_t(b));
    for (const size_t stride : {size_t(1), size_t(3)}) {
        // With a stride of 3 the floats between are 0, so a conversion that ignored the stride
        // would give zeros where values belong.
        std::vector<float> floats(bits.size() * stride, 0.f);
        for (size_t i = 0; i < bits.size(); ++i) floats[i * stride] = std::bit_cast<float>(bits[i]);
        std::vector<uint8_t> out(bits.size() * 2);
        dcli::exr::FloatsToHalves(floats.data(), stride, bits.size(), out.data());
        for (size_t i = 0; i < bits.size(); ++i) {
            // Puts the half together low byte first, the order the file format uses, whatever the
            // machine's own order is.
            const uint16_t ours = uint16_t(out[2 * i] | out[2 * i + 1] << 8);
            ASSERT_EQ(ours, Imath::half(floats[i * stride]).bits()) << std::hex << bits[i];
        }
    }
}
