// Which path codes a part (the table at the head of cli/exr/exr.h) against
// what the core does with each row's parts; misuse and a full disk.
#include <gtest/gtest.h>

#include "tests/cli/exr/core/core_files.h"

using namespace core_files;

namespace {

// ---------------------------------------------------------------- what stays with the library

// A part with what one row of the table at the head of cli/exr/exr.h fits,
// written by the library (a deep part with no samples, a subsampled channel,
// every level of a mipmap).
void WriteRowsPart(const std::string& path, const Imf::Header& h) {
    if (dcli::DeepSamples(h)) {
        Imf::MultiPartOutputFile out(path.c_str(), &h, 1);
        Imf::DeepScanLineOutputPart part(out, 0);
        // With a count of 0 at each pixel the library looks for no samples, so the null pointers
        // in z are not followed.
        std::vector<unsigned> counts(Width(h) * Height(h), 0);
        Imf::DeepFrameBuffer fb;
        fb.insertSampleCountSlice(Imf::Slice::Make(Imf::UINT, counts.data(), h.dataWindow()));
        std::vector<float*> z(counts.size(), nullptr);
        // The slice holds one pointer a pixel, so both strides step over pointers, and the 4 is
        // the distance between float samples behind one pointer. The base is not shifted by the
        // window's origin, so the data window has to start at 0, 0.
        fb.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(z.data()), sizeof(float*),
                                      Width(h) * sizeof(float*), 4));
        part.setFrameBuffer(fb);
        part.writePixels(int(Height(h)));
    } else if (dcli::SubsampledChannels(h)) {
        // BY has one sample for each 2 x 2 pixels, a quarter of Y's count at two bytes each. For
        // an 8 x 8 window that is 128 bytes for Y and 32 for BY.
        std::vector<char> y(Width(h) * Height(h) * 2, 0), by(Width(h) * Height(h) / 2, 0);
        Imf::FrameBuffer fb;
        fb.insert("Y", Imf::Slice(Imf::HALF, y.data(), 2, 2 * Width(h)));
        // A row of BY is half as many samples of two bytes, so its row stride in bytes equals the
        // width in pixels: 4 samples, 8 bytes, for a width of 8.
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
        // Each level is written from this one full-size buffer. A smaller level takes its pixels
        // from the top left corner, so the levels are not reductions of one another, which is
        // enough for a part that need only exist.
        fb.insert("Y", Imf::Slice::Make(Imf::HALF, s.at("Y").data(), h.dataWindow(), 2, 2 * Width(h)));
        part.setFrameBuffer(fb);
        // A 16 x 16 window gives five levels (16, 8, 4, 2 and 1 pixels wide), each with its own
        // tile counts.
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
    sub.channels().insert("BY", Imf::Channel(Imf::HALF, 2, 2));
    Imf::Header mip = HeaderOf({Rect(0, 0, 15, 15), {{"Y", Imf::HALF}}, Imf::ZIP_COMPRESSION, 8});
    // The tile size given to HeaderOf makes a tiled part; this replaces its description with one
    // of the same size that has several levels.
    mip.setTileDescription(Imf::TileDescription(8, 8, Imf::MIPMAP_LEVELS));
    Imf::Header decreasing = HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}});
    decreasing.lineOrder() = Imf::DECREASING_Y;
    struct Row {
        const char* what;  // the row's, or "" for none
        Imf::Header header;
    };
    std::vector<Row> rows = {{"deep samples", deep},
                             {"subsampled channels", sub},
                             {"tiles of several levels", mip},
                             {"decreasing line order", decreasing}};
    for (const Imf::Compression c : {Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION})
        rows.push_back({"DWAA or DWAB compression", HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}, c})});
    for (const Imf::Compression c : {Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION})
        rows.push_back({"PXR24, B44 or B44A compression", HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}, c})});
    // These ten parts, five compressions by scan lines and by tiles, carry an empty text, so no
    // rule may claim them and the three choices below stay at Core.
    for (const Imf::Compression c : {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION,
                                     Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION})
        for (const int tile : {0, 8}) rows.push_back({"", HeaderOf({Rect(0, 0, 15, 40), {{"Y", Imf::HALF}}, c, tile})});
    // Collects the texts of the rules that were met, so that a rule added to the table without a
    // part here fails the size check at the end.
    std::set<std::string> seen;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(*row.what ? row.what : "no row") + ", compression " +
                     std::to_string(int(row.header.compression())));
        // The rows this part fits: just the one it was made for.
        Coder read = Coder::Core, copied = Coder::Core, encoded = Coder::Core;
        for (const dcli::CoderRule& rule : dcli::kCoderRules) {
            // Checked for each rule against each part, so a rule that also catches a part made for
            // another row fails here, not just one that misses its own.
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
            // Opening has to work even for a part that is left to the library: the refusal is
            // expected from ReadPart, not from the constructor. The block closes the file before
            // later steps use the path again.
            CoreFile file(path);
            if (read == Coder::Core)
                EXPECT_EQ(StoredByCore(path, 0), StoredByLibrary(path, 0));
            else
                EXPECT_THROW(ReadPart(file.context(), 0, {}), CoreError);
        }
        // The copy is declared with the header as it stands in the file, not with the one built in
        // memory, since the library may have completed it while writing.
        const Imf::Header as_read = LibraryHeader(path, 0);
        if (copied == Coder::Core) {
            CoreFile file(path);
            {
                Output copy(P("copy.exr"));
                CoreWriter out(copy.sink, "copy.exr", {as_read});
                out.CopyPart(0, file.context(), 0);
                out.Finish();
                // Finish completes the file's contents and Commit keeps the file; the checks wait
                // until the block has ended and both objects are gone.
                copy.Commit();
            }
            EXPECT_FALSE(LibraryFindsFault(P("copy.exr")));
            // Samples can be compared through the core just when the table lets it read this part.
            // Otherwise the library's checker is the whole test of the copy.
            if (read == Coder::Core) { EXPECT_EQ(StoredByCore(P("copy.exr"), 0), StoredByCore(path, 0)); }
        } else {
            {
                Output file(P("never.exr"));
                // The refusal must come from the constructor, before any part is offered. Output
                // then goes out of scope without a Commit, and no file may remain under the name.
                EXPECT_THROW(CoreWriter(file.sink, "never.exr", {as_read}), CoreError);
            }
            EXPECT_FALSE(fs::exists(P("never.exr")));
        }
        // A part with neither use given to the core needs no third branch, as the constructor has
        // already been seen to refuse it above.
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
                // Y is the one channel of the lossy headers and it has a source, so the error
                // cannot come from a missing channel.
                EXPECT_THROW(out.WritePart(0, {{"Y", ChannelSource::Stored(s.at("Y").data())}}), CoreError);
            }
            EXPECT_FALSE(fs::exists(P("lossy.exr"))) << "an unfinished file is left behind";
        }
    }
    EXPECT_EQ(seen.size(), std::size(dcli::kCoderRules)) << "a row of the table has no case here";
}

TEST_F(ExrCore, MisuseFailsWithAnErrorAndLeavesNoFile) {
    const Imf::Header a = HeaderOf({Rect(0, 0, 15, 15), {{"G", Imf::HALF}, {"R", Imf::HALF}}, Imf::ZIP_COMPRESSION, 0, "a"});
    const Imf::Header b = HeaderOf({Rect(0, 0, 15, 15), {{"G", Imf::HALF}}, Imf::ZIP_COMPRESSION, 0, "b"});
    const Stored sa = Texture(a, 1), sb = Texture(b, 2);
    {
        Output file(P("x.exr"));
        CoreWriter out(file.sink, "x.exr", {a, b});
        // Both refused calls must leave the writer usable, because the correct WritePart(0) after
        // them is not expected to throw.
        EXPECT_THROW(out.WritePart(0, {{"G", ChannelSource::Stored(sa.at("G").data())}}), CoreError) << "R has no source";
        EXPECT_THROW(out.WritePart(1, {{"G", ChannelSource::Stored(sb.at("G").data())}}), CoreError) << "part 1 first";
        out.WritePart(0, {{"G", ChannelSource::Stored(sa.at("G").data())}, {"R", ChannelSource::Stored(sa.at("R").data())}});
        // Part 0 is written by now and part 1 is not, so the writer has to notice the gap itself.
        EXPECT_THROW(out.Finish(), CoreError) << "part 1 is missing";
    }
    EXPECT_FALSE(fs::exists(P("x.exr")));
    {
        // A copy from a part laid out otherwise.
        WriteWithLibrary(P("b.exr"), {b}, {sb});
        CoreFile in(P("b.exr"));
        Output file(P("y.exr"));
        CoreWriter out(file.sink, "y.exr", {a});
        // The two headers share window and compression, but the file has G alone where the output
        // declares G and R, so the stored chunks cannot serve as they are.
        EXPECT_THROW(out.CopyPart(0, in.context(), 0), CoreError);
    }
    EXPECT_FALSE(fs::exists(P("y.exr")));
    WriteWithCore(P("a.exr"), {a}, {sa});
    CoreFile file(P("a.exr"));
    // Large enough for one half channel of 16 x 16 pixels, so the request is wrong in the
    // channel's name and nothing else.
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
    // Unmounts however the test ends, failed assertions included. It refers to disk, which is
    // declared earlier and so outlives it, and MNT_DETACH lets the unmount go ahead even if
    // something there is still open.
    struct Unmount {
        const fs::path& at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // A single half channel of 256 x 256 pixels takes 131072 bytes uncompressed, twice the 64 KiB
    // of the file system, so the write must run out of room.
    const Imf::Header h = HeaderOf({Rect(0, 0, 255, 255), kFrameChannels, Imf::NO_COMPRESSION});
    const std::string path = (disk / "full.exr").string();
    try {
        WriteWithCore(path, {h}, {Texture(h, 1)});
        ADD_FAILURE() << "written on a full disk";
    } catch (const CoreError& e) {
        EXPECT_NE(std::string(e.what()).find("the disk is full"), std::string::npos) << e.what();
    }
    // The disk is still mounted here, as unmount runs on leaving the test. After it the path would
    // lead into the bare directory and the check would prove nothing.
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
