// The core's files against OpenEXR's C++ library: what it writes is the
// library's samples exactly and passes its checker, what the library writes
// decodes to its samples, floats become each channel's type as the command
// converts them, and the bytes of a file do not depend on the threads.
#include <gtest/gtest.h>

#include "tests/cli/exr/core/core_files.h"

using namespace core_files;

namespace {

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    const char* what;
    PartMade part;
};

TEST_F(ExrCore, FilesItWritesAreTheLibrarysSamplesExactlyAndPassItsChecker) {
    const auto rgbaz = kFrameChannels;
    // Mixes two-byte and four-byte types. The long name stands last in this list but sorts between
    // a and b in the file, so samples placed by list order would end up in the wrong channels.
    const std::vector<std::pair<std::string, Imf::PixelType>> many = {
        {"a", Imf::HALF}, {"b", Imf::FLOAT}, {"c", Imf::UINT}, {"d", Imf::HALF}, {"e", Imf::HALF},
        {"f", Imf::FLOAT}, {"g", Imf::HALF}, {"a.channel.name.longer.than.thirty.one.bytes", Imf::HALF}};
    // The windows are chosen for their remainders. Rows 13 to 65 are 53, which zip stores as
    // chunks of 16, 16, 16 and 5. The 45 x 37 window in tiles of 16 gives 3 x 3 tiles, the last
    // column 13 wide and the last row 5 high.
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
        // Both readers are held to the samples that went in, not to each other, so an error shared
        // by the core's writer and reader still shows up in the library's result.
        EXPECT_EQ(StoredByLibrary(path, 0), samples) << "the library reads other samples";
        EXPECT_EQ(StoredByCore(path, 0), samples) << "we read other samples";
        // The float path is compared apart from the stored samples, since it adds a conversion to
        // float for the half and whole-number channels.
        ExpectSameBits(FloatsByCore(path, 0), FloatsByLibrary(path, 0));
        // One thread, the same file.
        const std::string one = P("one.exr");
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
            // 80 x 49 pixels leave a short end in both layouts: tiles of 16 make 5 x 4 with the
            // last row one pixel high, and zip's last chunk holds a single scan line.
            Imf::Header h = HeaderOf({Rect(-3, 2, 76, 50), kFrameChannels, compression, tile});
            // The chunks stored last row first, or (tiles) in no order.
            h.lineOrder() = tile ? Imf::RANDOM_Y : Imf::DECREASING_Y;
            const std::string path = P("library.exr");
            WriteWithLibrary(path, {h}, {Texture(h, 2)});
            // Stops the test if the table sends this part to the library, since the comparisons
            // below are about the core's own decoding.
            ASSERT_EQ(dcli::CoderFor(LibraryHeader(path, 0), dcli::Use::Read), dcli::Coder::Core);
            // Compared with what the library decodes and not with the texture, because PXR24, B44
            // and B44A can change samples when they are written.
            EXPECT_EQ(StoredByCore(path, 0), StoredByLibrary(path, 0));
            ExpectSameBits(FloatsByCore(path, 0), FloatsByLibrary(path, 0));
            // The same part again with its chunks in rising order and another texture, so a reader
            // that depends on the stored order fails in one of the two passes.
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
    // 4 * 37 + 3 = 151 floats. The three extra ones show up any code that takes the row stride to
    // be four times the width.
    const size_t row = 4 * size_t(w) + 3;  // floats from one row to the next
    std::vector<float> picture(row * ht, 7.f);
    // About one sample in eleven is a special value and the rest are a slope with both signs. At x
    // = 10, y = 1, c = 0 the sum is 11, so the sample is special[47 % 15], that is special[2], a
    // third. At x = 0, y = 19, c = 2 it is -19 * 0.37 + 2 = -5.03, which the B channel must store
    // as 0.
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                picture[size_t(y) * row + size_t(x) * 4 + size_t(c)] =
                    (x + y + c) % 11 == 0 ? special[size_t(x + y * w + c) % special.size()] : float(x - y) * 0.37f + float(c);
    // The window starts at 10, 20 while the picture's memory starts at its first pixel, so the
    // sources have to be addressed from the window's corner and not by absolute coordinates.
    const Imf::Header h = HeaderOf({Rect(10, 20, 10 + w - 1, 20 + ht - 1),
                                    {{"A", Imf::FLOAT}, {"B", Imf::UINT}, {"G", Imf::HALF}, {"R", Imf::HALF}},
                                    Imf::ZIP_COMPRESSION});
    const std::string path = P("floats.exr");
    {
        Output file(path);
        CoreWriter out(file.sink, path, {h});
        // Each channel starts at its own offset in the first pixel. Both strides are counted in
        // floats: 4 to the next pixel, row to the next line.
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
            // The stored channels are planar and without padding, so they need an index of their
            // own beside the interleaved one in at.
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            auto at = [&](int c) { return picture[size_t(y) * row + size_t(x) * 4 + size_t(c)]; };
            uint16_t r, g;
            uint32_t b, a;
            // The channels are plain bytes, two a sample for half and four for the others, and
            // memcpy reads them without asking for alignment.
            std::memcpy(&r, s.at("R").data() + 2 * i, 2);
            std::memcpy(&g, s.at("G").data() + 2 * i, 2);
            std::memcpy(&b, s.at("B").data() + 4 * i, 4);
            std::memcpy(&a, s.at("A").data() + 4 * i, 4);
            ASSERT_EQ(r, Imath::half(at(0)).bits()) << x << "," << y;
            ASSERT_EQ(g, Imath::half(at(1)).bits()) << x << "," << y;
            ASSERT_EQ(b, Imf::floatToUint(at(2))) << x << "," << y;
            // Compared as bits, because a NaN is not equal to itself and -0 would pass for 0.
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
    const Floats library = FloatsByLibrary(path, 0);
    const char* names[] = {"R", "G", "B", "A"};
    for (int y = 0; y < ht; ++y) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const float ours = back[size_t(y) * row + size_t(x) * 4 + size_t(c)];
                const float theirs = library.at(names[c])[size_t(y) * size_t(w) + size_t(x)];
                ASSERT_EQ(std::bit_cast<uint32_t>(ours), std::bit_cast<uint32_t>(theirs)) << names[c] << x << "," << y;
            }
        // Floats 148 to 150 of each row belong to no pixel, and a reader that fills whole rows
        // would overwrite them.
        for (size_t pad = 4 * size_t(w); pad < row; ++pad) ASSERT_EQ(back[size_t(y) * row + pad], -1.f);
    }
}

TEST_F(ExrCore, TheBytesOfAFileDoNotDependOnTheThreads) {
    // One scan line a chunk, hundreds of chunks finishing out of order.
    const Imf::Header h = HeaderOf({Rect(0, 0, 255, 399), kFrameChannels, Imf::ZIPS_COMPRESSION});
    // The file from a single thread is the reference for each of the other runs.
    const Stored samples = Texture(h, 3);
    WriteWithCore(P("one.exr"), {h}, {samples}, {1, {}});
    const std::string one = testing_kv::Slurp(P("one.exr"));
    // The caller's own runner, running the tasks last first.
    RunTasks backwards = [](int count, const std::function<void(int)>& task) {
        // Each task gets a thread of its own, started from the highest index down. All are joined
        // before the return, so no task is still using the caller's data once the runner is done.
        std::vector<std::thread> threads;
        for (int t = count - 1; t >= 0; --t) threads.emplace_back(task, t);
        for (std::thread& t : threads) t.join();
    };
    for (const Threads& threads : {Threads{8, {}}, Threads{15, {}}, Threads{5, backwards}}) {
        // Three runs each, since the order in which threads finish can differ from one run to the
        // next.
        for (int run = 0; run < 3; ++run) {
            WriteWithCore(P("many.exr"), {h}, {samples}, threads);
            ASSERT_EQ(testing_kv::Slurp(P("many.exr")), one) << threads.count << " threads, run " << run;
        }
    }
    EXPECT_EQ(StoredByCore(P("one.exr"), 0, {1, {}}), samples);
    // Decoding goes through the caller's runner as well, so chunks unpacked out of order must
    // still land on their own rows.
    EXPECT_EQ(StoredByCore(P("one.exr"), 0, {5, backwards}), samples);
}

}  // namespace
