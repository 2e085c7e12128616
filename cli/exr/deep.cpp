// Deep parts flattened by our own compositing: the library's flatten gives a
// running blend of the samples' depths, which is no surface's depth at all.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineInputPart.h>
#include <OpenEXR/ImfDeepTiledInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfPartType.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "cli/base/error.h"
#include "cli/exr/exr.h"
#include "cli/base/memory.h"

namespace dcli {
namespace {

// The whole full-size level of a deep part, scanlines or tiles.
struct ScanLines {
    Imf::DeepScanLineInputPart reader;
    Imath::Box2i dw;
    ScanLines(Imf::MultiPartInputFile& in, int part, const Imath::Box2i& d) : reader(in, part), dw(d) {}
    // Must run before Samples(): the counts it fills in decide how much memory the sample pointers
    // need.
    void Counts() { reader.readPixelSampleCounts(dw.min.y, dw.max.y); }
    void Samples() { reader.readPixels(dw.min.y, dw.max.y); }
};
// Takes the data window only so that Flatten can construct either reader the same way. Tile ranges
// are inclusive, hence the - 1, and the last argument is level 0, the full-size one.
struct Tiles {
    Imf::DeepTiledInputPart reader;
    Tiles(Imf::MultiPartInputFile& in, int part, const Imath::Box2i&) : reader(in, part) {}
    void Counts() { reader.readPixelSampleCounts(0, reader.numXTiles(0) - 1, 0, reader.numYTiles(0) - 1, 0); }
    void Samples() { reader.readTiles(0, reader.numXTiles(0) - 1, 0, reader.numYTiles(0) - 1, 0); }
};

// Works in three passes: read every pixel's sample count, read all samples into blocks sized from
// those counts, then sort and composite each pixel on its own. Reader supplies the first two
// passes, as Counts() and Samples().
template <typename Reader>
void Flatten(ExrFile& file, int part) {
    const Imf::Header& h = file.headers[size_t(part)];
    const Imath::Box2i& dw = h.dataWindow();
    const size_t w = size_t(file.width(part)), ht = size_t(file.height(part)), n = w * ht;
    std::vector<std::string> names;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) names.push_back(c.name());
    const auto z_at = std::find(names.begin(), names.end(), "Z");
    const auto a_at = std::find(names.begin(), names.end(), "A");
    if (z_at == names.end()) throw Error(file.path, "a deep part without a Z channel");
    const size_t zi = size_t(z_at - names.begin());

    try {
        Reader reader(*file.input, part, dw);
        // The samples' pointers are set once the counts are known; the frame
        // buffer is set once (setting it again forgets the counts).
        std::vector<unsigned> counts(n);
        std::vector<std::vector<float*>> pointers(names.size(), std::vector<float*>(n, nullptr));
        Imf::DeepFrameBuffer fb;
        fb.insertSampleCountSlice(Imf::Slice::Make(Imf::UINT, counts.data(), dw));
        // The library addresses a pixel by its absolute x and y, so the base is shifted back by
        // the window's corner. With dw.min at (10, 20) and w = 100, corner is 2010, and pixel (10,
        // 20) lands on pointers[c][0].
        const int64_t corner = int64_t(dw.min.x) + int64_t(dw.min.y) * int64_t(w);
        for (size_t c = 0; c < names.size(); ++c) {
            char* base = reinterpret_cast<char*>(pointers[c].data() - corner);
            fb.insert(names[c], Imf::DeepSlice(Imf::FLOAT, base, sizeof(float*), sizeof(float*) * w, sizeof(float)));
        }
        reader.reader.setFrameBuffer(fb);
        reader.Counts();
        const uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t(0));
        const uint64_t bytes = total * names.size() * 4;
        // Has to come before the sample blocks are allocated, since the total comes from counts
        // the file declares.
        CheckMemory(file.path, bytes);
        // Every channel's samples as floats, in one block per channel.
        std::vector<size_t> offset(n + 1, 0);
        // Running sum of the counts: 2, 0, 3 give offsets 0, 2, 2, 5, so pixel i owns samples
        // offset[i] up to offset[i + 1] in every channel's block.
        for (size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + counts[i];
        std::vector<std::vector<float>> samples(names.size(), std::vector<float>(size_t(total)));
        for (size_t c = 0; c < names.size(); ++c)
            for (size_t i = 0; i < n; ++i) pointers[c][i] = samples[c].data() + offset[i];
        reader.Samples();

        // Touched only after all reading has succeeded, so a failed read leaves no entry for the
        // part.
        auto& out = file.flattened[part];
        // The pointers stay good while more channels are added, because a std::map never moves its
        // elements.
        std::vector<Plane*> planes(names.size(), nullptr);  // null: not composited
        for (size_t c = 0; c < names.size(); ++c)
            if (names[c] != "ZBack") (planes[c] = &out[names[c]])->assign(n, 0.f);
        Plane& depth = out["Z"];
        // Z is taken out of the blend; its plane gets a chosen sample's depth instead.
        planes[zi] = nullptr;
        std::vector<size_t> order;
        for (size_t i = 0; i < n; ++i) {
            const size_t first = offset[i], count = counts[i];
            order.resize(count);
            std::iota(order.begin(), order.end(), first);
            const std::vector<float>& z = samples[zi];
            // Stable, so samples at equal depth composite in the order the file stores them.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return z[a] < z[b]; });
            float accumulated = 0.f;
            float found = std::numeric_limits<float>::infinity();
            for (const size_t s : order) {
                // Without an A channel every sample counts as opaque, so the nearest one alone
                // decides the pixel.
                const float alpha = a_at == names.end() ? 1.f : samples[size_t(a_at - names.begin())][s];
                const float visible = 1.f - accumulated;
                for (size_t c = 0; c < names.size(); ++c)
                    if (planes[c]) (*planes[c])[i] += visible * samples[c][s];  // premultiplied samples, over
                accumulated += visible * alpha;
                // Alphas 0.3 then 0.4 accumulate to 0.3, then 0.3 + 0.7 * 0.4 = 0.58, so the
                // second sample's depth is kept; later samples no longer change it.
                if (accumulated >= 0.5f && found == std::numeric_limits<float>::infinity()) found = z[s];
                if (accumulated >= 1.f) break;
            }
            depth[i] = found;
        }
    } catch (const Error&) {
        // Passed on unchanged, ahead of the handler below that would reword it as damage to the
        // file.
        throw;
    } catch (const std::exception& e) {
        throw Damaged(file.path, e);
    }
}

}  // namespace

// Anything but DEEPTILE is read as deep scanlines, so the caller must pass a deep part.
void FlattenDeepPart(ExrFile& file, int part) {
    if (file.headers[size_t(part)].type() == Imf::DEEPTILE)
        Flatten<Tiles>(file, part);
    else
        Flatten<ScanLines>(file, part);
}

}  // namespace dcli
