// Damaged files through the core fail with an error and never crash (run
// these under the asan preset too).
#include <gtest/gtest.h>

#include "tests/cli/exr/core/core_files.h"

using namespace core_files;

namespace {

// ---------------------------------------------------------------- damage

// A file the library wrote and where its chunks lie.
struct Anatomy {
    std::string bytes;
    std::vector<uint64_t> leaders;  // each chunk's: its row, its size, then its data
    uint64_t table = 0;             // the offset table
    uint32_t size(int chunk) const {
        uint32_t n;
        std::memcpy(&n, bytes.data() + leaders[size_t(chunk)] + 4, 4);
        return n;
    }
    void put32(uint64_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    void put64(uint64_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
};

Anatomy Dissect(const std::string& path, int chunks) {
    Anatomy a;
    a.bytes = testing_kv::Slurp(path);
    CoreFile file(path);
    for (int i = 0; i < chunks; ++i) {
        exr_chunk_info_t c{};
        EXPECT_EQ(exr_read_scanline_chunk_info(file.context(), 0, i * 16, &c), EXR_ERR_SUCCESS);
        a.leaders.push_back(c.data_offset - 8);
    }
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
        const Imf::Header small = HeaderOf({Rect(0, 0, 63, 0), {{"G", Imf::HALF}}, Imf::ZIP_COMPRESSION});
        WriteWithLibrary(P("small.exr"), {small}, {{{"G", std::vector<char>(128, 0)}}});
        const Anatomy s = Dissect(P("small.exr"), 1);
        short_stream = s.bytes.substr(s.leaders[0] + 8, s.size(0));
        ASSERT_LT(short_stream.size(), 128u);  // deflated, not stored
    }
    struct Damage {
        const char* what;
        std::function<void(Anatomy&)> apply;
    };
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
             for (uint64_t i = a.leaders[2] + 8 + 10; i < a.leaders[2] + 8 + 60; ++i) a.bytes[i] = char(0xa5 ^ i);
         }},
        {"a stream that inflates to too few bytes",
         [&](Anatomy& a) {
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
        try {
            CoreFile file(P("bad.exr"));
            std::vector<char> g(64 * 64 * 2), z(64 * 64 * 4);
            ReadPart(file.context(), 0, {{"G", ChannelTarget::Stored(g.data())}, {"Z", ChannelTarget::Stored(z.data())}},
                     {4, {}});
            ADD_FAILURE() << "read without an error";
        } catch (const CoreError& e) {
            EXPECT_NE(std::string(e.what()).find(P("bad.exr")), std::string::npos) << e.what();
        }
    }
    // An offset table past the end of the file is rebuilt from the chunks,
    // as the C++ library rebuilds it.
    Anatomy a = good;
    a.put64(a.table + 8, 1ull << 40);
    PutBytes(P("rebuilt.exr"), a.bytes);
    EXPECT_EQ(StoredByCore(P("rebuilt.exr"), 0), StoredByLibrary(P("good.exr"), 0));
}

// Chunks whose data are not what their pixels need, which OpenEXR's C++
// library refuses ("input data are longer than expected") though its C
// core's decoders read them (a damaged file rendered with status 0 and
// garbage): the core refuses them too, naming the rows.
TEST_F(ExrCore, ChunksTheLibraryRefusesTheCoreRefusesToo) {
    // A file of one chunk (16 rows: two of PXR24's, half of B44's), its bytes,
    // and where its chunk's leader (its row, its size) lies.
    struct Made {
        std::string bytes;
        uint64_t leader;
    };
    auto made = [&](Imf::Compression c, const std::vector<std::pair<std::string, Imf::PixelType>>& channels) {
        const Imf::Header h = HeaderOf({Rect(0, 0, 37, 15), channels, c});
        WriteWithLibrary(P("made.exr"), {h}, {Texture(h, 5)});
        CoreFile file(P("made.exr"));
        exr_chunk_info_t chunk{};
        EXPECT_EQ(exr_read_scanline_chunk_info(file.context(), 0, 0, &chunk), EXR_ERR_SUCCESS);
        return Made{testing_kv::Slurp(P("made.exr")), chunk.data_offset - 8};
    };
    auto resized = [](Made m, int by) {  // the chunk's size and the file's end moved by `by` bytes
        uint32_t size;
        std::memcpy(&size, m.bytes.data() + m.leader + 4, 4);
        size = uint32_t(int64_t(size) + by);
        std::memcpy(m.bytes.data() + m.leader + 4, &size, 4);
        if (by > 0) m.bytes += std::string(size_t(by), '\x11');
        else m.bytes.resize(m.bytes.size() - size_t(-by));
        return m.bytes;
    };
    const std::vector<std::pair<std::string, Imf::PixelType>> r_only = {{"R", Imf::HALF}};
    struct Damage {
        const char* what;
        std::function<std::string()> bytes;
    };
    const Damage damages[] = {
        {"ZIP data labelled PXR24",
         [&] {
             std::string b = made(Imf::ZIP_COMPRESSION, kFrameChannels).bytes;
             const std::string key("compression\0compression\0", 24);
             b[b.find(key) + key.size() + 4] = char(Imf::PXR24_COMPRESSION);
             return b;
         }},
        {"a PXR24 chunk of more channels than the header's",
         [&] {
             const Made wide = made(Imf::PXR24_COMPRESSION, kFrameChannels), narrow = made(Imf::PXR24_COMPRESSION, r_only);
             return narrow.bytes.substr(0, narrow.leader) + wide.bytes.substr(wide.leader);
         }},
        {"a PXR24 chunk of fewer channels than the header's",
         [&] {
             const Made wide = made(Imf::PXR24_COMPRESSION, kFrameChannels), narrow = made(Imf::PXR24_COMPRESSION, r_only);
             return wide.bytes.substr(0, wide.leader) + narrow.bytes.substr(narrow.leader);
         }},
        {"a B44 chunk with bytes after its blocks", [&] { return resized(made(Imf::B44_COMPRESSION, kFrameChannels), 6); }},
        {"a B44A chunk cut short", [&] { return resized(made(Imf::B44A_COMPRESSION, kFrameChannels), -5); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        PutBytes(P("bad.exr"), d.bytes());
        EXPECT_ANY_THROW(StoredByLibrary(P("bad.exr"), 0)) << "the library reads it";
        try {
            StoredByCore(P("bad.exr"), 0);
            ADD_FAILURE() << "the core reads it";
        } catch (const CoreError& e) {
            EXPECT_NE(std::string(e.what()).find(P("bad.exr") + ": rows 0 to 15: "), std::string::npos) << e.what();
        }
    }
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
            for (int k = 0, n = 1 + int(next() % 4); k < n; ++k) bytes[next() % bytes.size()] = char(next());
            PutBytes(P("bad.exr"), bytes);
            try {
                // The targets as large as the header now says (within reason).
                CoreFile file(P("bad.exr"));
                const PartLayout l = LayoutOf(file.context(), 0, "bad.exr");
                if (uint64_t(l.width) * uint64_t(l.height) > 48 * 40 * 4) throw CoreError("too large to try");
                std::vector<std::vector<char>> buffers;
                std::map<std::string, ChannelTarget> targets;
                for (const ChannelLayout& c : l.channels) {
                    buffers.emplace_back(size_t(l.width) * size_t(l.height) * size_t(c.bytes));
                    targets[c.name] = ChannelTarget::Stored(buffers.back().data());
                }
                ReadPart(file.context(), 0, targets, {3, {}});
            } catch (const CoreError&) {
                ++refused;
            }
        }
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
    ASSERT_EQ(size, 64u);
    size = 62;
    std::memcpy(bytes.data() + last + 4, &size, 4);
    PutBytes(P("none.exr"), bytes);
    std::vector<char> g(32 * 5 * 2);
    CoreFile file(P("none.exr"));
    EXPECT_THROW(ReadPart(file.context(), 0, {{"G", ChannelTarget::Stored(g.data())}}), CoreError);
}

}  // namespace
