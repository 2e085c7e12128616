// Deep parts flattened by our own compositing: the library's flatten gives a
// running blend of the samples' depths, which is no surface's depth at all.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineInputPart.h>
#include <OpenEXR/ImfDeepTiledInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfPartType.h>

#include <algorithm>
#include <array>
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
    // Has to run before Samples(): the sample counts size the buffers that the second read fills.
    void Counts() { reader.readPixelSampleCounts(dw.min.y, dw.max.y); }
    void Samples() { reader.readPixels(dw.min.y, dw.max.y); }
};
struct Tiles {
    Imf::DeepTiledInputPart reader;
    Tiles(Imf::MultiPartInputFile& in, int part, const Imath::Box2i&) : reader(in, part) {}
    // The library takes first and last tile indices inclusive, hence the - 1; level 0 is the
    // full-size one.
    void Counts() { reader.readPixelSampleCounts(0, reader.numXTiles(0) - 1, 0, reader.numYTiles(0) - 1, 0); }
    void Samples() { reader.readTiles(0, reader.numXTiles(0) - 1, 0, reader.numYTiles(0) - 1, 0); }
};

// Every channel's samples of a deep part as floats: pixel i's samples of
// channel c are samples[c][offset[i] .. offset[i + 1]), as stored.
struct DeepRead {
    std::vector<std::string> names;
    std::vector<size_t> offset;  // pixels + 1
    std::vector<std::vector<float>> samples;
    // Gives names.size() for a name that is not there, so callers compare against that before
    // indexing.
    size_t channel(const std::string& name) const {
        return size_t(std::find(names.begin(), names.end(), name) - names.begin());
    }
};

// Reads in two passes over one frame buffer: the counts first, then, with memory checked and
// allocated for exactly that many samples, the samples themselves.
template <typename Reader>
DeepRead ReadSamples(ExrFile& file, int part) {
    const Imf::Header& h = file.headers[size_t(part)];
    const Imath::Box2i& dw = h.dataWindow();
    const size_t w = size_t(file.width(part)), ht = size_t(file.height(part)), n = w * ht;
    DeepRead d;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) d.names.push_back(c.name());
    // FrontToBack, Flatten and DeepPixelsOf index samples by the Z channel without a check,
    // relying on this.
    if (d.channel("Z") == d.names.size()) throw Error(file.path, "a deep part without a Z channel");
    try {
        Reader reader(*file.input, part, dw);
        // The samples' pointers are set once the counts are known; the frame
        // buffer is set once (setting it again forgets the counts).
        std::vector<unsigned> counts(n);
        std::vector<std::vector<float*>> pointers(d.names.size(), std::vector<float*>(n, nullptr));
        Imf::DeepFrameBuffer fb;
        fb.insertSampleCountSlice(Imf::Slice::Make(Imf::UINT, counts.data(), dw));
        // The library addresses pixels by absolute coordinates, so each base is moved back by the
        // window's corner. With dw.min (10, 20) and w 100 the corner is 2010, and pixel (12, 20)
        // lands on element 2.
        const int64_t corner = int64_t(dw.min.x) + int64_t(dw.min.y) * int64_t(w);
        for (size_t c = 0; c < d.names.size(); ++c) {
            char* base = reinterpret_cast<char*>(pointers[c].data() - corner);
            // The first two strides step through the table of pointers, pixel to pixel and row to
            // row; the last steps between one pixel's samples.
            fb.insert(d.names[c], Imf::DeepSlice(Imf::FLOAT, base, sizeof(float*), sizeof(float*) * w, sizeof(float)));
        }
        reader.reader.setFrameBuffer(fb);
        reader.Counts();
        // The 64-bit start value makes the sum 64-bit too; an unsigned one could wrap on a large
        // part and pass the memory check.
        const uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t(0));
        CheckMemory(file.path, total * d.names.size() * 4);
        // Every channel's samples as floats, in one block per channel.
        d.offset.assign(n + 1, 0);
        // Counts 2, 0, 3 give offsets 0, 2, 2, 5: an empty pixel has equal ends.
        for (size_t i = 0; i < n; ++i) d.offset[i + 1] = d.offset[i] + counts[i];
        d.samples.assign(d.names.size(), std::vector<float>(size_t(total)));
        // The frame buffer already refers to these tables, so filling them in place is enough. The
        // sample blocks must not be resized until Samples() has run.
        for (size_t c = 0; c < d.names.size(); ++c)
            for (size_t i = 0; i < n; ++i) pointers[c][i] = d.samples[c].data() + d.offset[i];
        reader.Samples();
    } catch (const Error&) {
        // Keeps an Error raised inside the block, such as the memory check's, from being reported
        // as a damaged file.
        throw;
    } catch (const std::exception& e) {
        throw Damaged(file.path, e);
    }
    return d;
}

DeepRead ReadSamples(ExrFile& file, int part) {
    if (file.headers[size_t(part)].type() == Imf::DEEPTILE) return ReadSamples<Tiles>(file, part);
    return ReadSamples<ScanLines>(file, part);
}

// Pixel i's samples, front to back (a stable sort by depth).
void FrontToBack(const DeepRead& d, size_t i, std::vector<size_t>& order) {
    // The entries index the part's whole sample block, not the pixel's own run; an empty pixel
    // leaves the order empty.
    order.resize(d.offset[i + 1] - d.offset[i]);
    std::iota(order.begin(), order.end(), d.offset[i]);
    const std::vector<float>& z = d.samples[d.channel("Z")];
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return z[a] < z[b]; });
}

void Flatten(ExrFile& file, int part) {
    const DeepRead d = ReadSamples(file, part);
    const size_t n = d.offset.size() - 1, zi = d.channel("Z"), ai = d.channel("A");
    auto& out = file.flattened[part];
    // The pointers stay good while more channels are added, since a std::map does not move its
    // elements.
    std::vector<Plane*> planes(d.names.size(), nullptr);  // null: not composited
    for (size_t c = 0; c < d.names.size(); ++c)
        if (d.names[c] != "ZBack") (planes[c] = &out[d.names[c]])->assign(n, 0.f);
    Plane& depth = out["Z"];
    // Z was sized by the loop above but is kept out of the blend; its plane takes the chosen depth
    // instead.
    planes[zi] = nullptr;
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i) {
        FrontToBack(d, i, order);
        float accumulated = 0.f;
        float found = std::numeric_limits<float>::infinity();
        for (const size_t s : order) {
            // Without an A channel each sample is opaque, so the nearest one decides the pixel
            // alone.
            const float alpha = ai == d.names.size() ? 1.f : d.samples[ai][s];
            const float visible = 1.f - accumulated;
            for (size_t c = 0; c < d.names.size(); ++c)
                if (planes[c]) (*planes[c])[i] += visible * d.samples[c][s];  // premultiplied samples, over
            accumulated += visible * alpha;
            // Alphas 0.3, 0.4, 0.5 accumulate to 0.3, then 0.3 + 0.7 * 0.4 = 0.58, so the second
            // sample's depth is taken. Infinity doubles as the mark for nothing found yet.
            if (accumulated >= 0.5f && found == std::numeric_limits<float>::infinity()) found = d.samples[zi][s];
            if (accumulated >= 1.f) break;
        }
        depth[i] = found;
    }
}

}  // namespace

void FlattenDeepPart(ExrFile& file, int part) { Flatten(file, part); }

// Keeps every sample instead of compositing: colours and depths run pixel after pixel, front to
// back, and `first` marks where each pixel starts.
DeepPixels DeepPixelsOf(ExrFile& file, int part, const std::array<std::string, 4>& rgba) {
    const DeepRead d = ReadSamples(file, part);
    const size_t n = d.offset.size() - 1, zi = d.channel("Z");
    size_t at[4];  // alpha, red, green, blue
    for (int c = 0; c < 4; ++c) {
        // Turns the caller's red, green, blue, alpha order into alpha first: c = 0 takes rgba[3],
        // c = 1 takes rgba[0].
        const std::string& name = rgba[size_t((c + 3) % 4)];
        // An empty name gets the not-found index, which the sample loop reads as 1; a name given
        // but missing throws.
        at[c] = name.empty() ? d.names.size() : d.channel(name);
        if (!name.empty() && at[c] == d.names.size()) throw Error(file.path, "no deep channel \"" + name + "\"");
    }
    DeepPixels out;
    out.first.reserve(n + 1);
    out.first.push_back(0);
    out.colour.reserve(d.samples[zi].size());
    out.depth.reserve(d.samples[zi].size());
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i) {
        FrontToBack(d, i, order);
        for (const size_t s : order) {
            float v[4];
            for (int c = 0; c < 4; ++c) v[c] = at[c] < d.names.size() ? d.samples[at[c]][s] : 1.f;  // no alpha: opaque
            out.colour.push_back({v[0], v[1], v[2], v[3]});
            out.depth.push_back(d.samples[zi][s]);
        }
        // Closes pixel i: its samples are first[i] up to first[i + 1], equal for an empty pixel.
        out.first.push_back(out.depth.size());
    }
    return out;
}

}  // namespace dcli
