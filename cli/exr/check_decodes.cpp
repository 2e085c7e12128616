// A part copied to the output chunk by chunk is decoded first, its pixels
// dropped: a damaged chunk would otherwise pass on unseen, the output as
// unreadable as the input and nothing said.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTiledInputPart.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cli/exr/core/error.h"
#include "cli/exr/exr.h"

namespace dcli {
namespace {

// Enough lines to hold whole chunks of every compression (DWAB's 256 the
// most), counted from the data window's top as the chunks are.
constexpr int kBandLines = 256;

// Buffers for every channel over `band`, each sample in its own type, and
// the frame buffer over them (a subsampled channel's with a sample to spare
// at each end).
struct BandBuffers {
    std::vector<std::vector<char>> data;
    Imf::FrameBuffer fb;
    BandBuffers(const Imf::ChannelList& channels, const Imath::Box2i& band) {
        const int64_t w = int64_t(band.max.x) - band.min.x + 1, h = int64_t(band.max.y) - band.min.y + 1;
        for (auto c = channels.begin(); c != channels.end(); ++c) {
            const Imf::Channel& ch = c.channel();
            const size_t bytes = ch.type == Imf::HALF ? 2 : 4;
            const size_t cw = size_t(w / ch.xSampling + 2), chh = size_t(h / ch.ySampling + 2);
            data.emplace_back(cw * chh * bytes);
            // Slice::Make puts the band's corner at the buffer's first sample.
            fb.insert(c.name(), Imf::Slice::Make(ch.type, data.back().data() + cw * bytes + bytes, band, bytes,
                                                 cw * bytes, ch.xSampling, ch.ySampling));
        }
    }
};

// Where in the part a failure is, as the core says it: "part 1 "depth":
// rows 0 to 255" ("rows 0 to 255" in a file of one part).
std::string Where(const ExrFile& file, int part, const std::string& what) {
    if (file.headers.size() <= 1) return what;
    const Imf::Header& h = file.headers[size_t(part)];
    return "part " + std::to_string(part) + (h.hasName() ? " \"" + h.name() + "\"" : std::string()) + ": " + what;
}

// Runs `read`; a failure names the file, where, and the library's reason.
template <class Read>
void Named(const ExrFile& file, int part, const std::string& what, Read&& read) {
    try {
        read();
    } catch (const std::exception& e) {
        throw Damaged(file.path, std::runtime_error(Where(file, part, what) + ": " + e.what()));
    }
}

void CheckTilesThroughLibrary(ExrFile& file, int part) {
    Imf::TiledInputPart in(*file.input, part);
    std::vector<std::pair<int, int>> levels;
    switch (in.levelMode()) {
        case Imf::ONE_LEVEL: levels = {{0, 0}}; break;
        case Imf::MIPMAP_LEVELS:
            for (int l = 0; l < in.numLevels(); ++l) levels.push_back({l, l});
            break;
        default:
            for (int ly = 0; ly < in.numYLevels(); ++ly)
                for (int lx = 0; lx < in.numXLevels(); ++lx) levels.push_back({lx, ly});
    }
    for (const auto& [lx, ly] : levels)
        for (int ty = 0; ty < in.numYTiles(ly); ++ty) {
            const int last = in.numXTiles(lx) - 1;
            const Imath::Box2i band(in.dataWindowForTile(0, ty, lx, ly).min, in.dataWindowForTile(last, ty, lx, ly).max);
            BandBuffers buffers(in.header().channels(), band);
            Named(file, part,
                  "tiles of row " + std::to_string(ty) + " at level (" + std::to_string(lx) + ", " +
                      std::to_string(ly) + ")",
                  [&] {
                      in.setFrameBuffer(buffers.fb);
                      in.readTiles(0, last, ty, ty, lx, ly);
                  });
        }
}

void CheckLinesThroughLibrary(ExrFile& file, int part) {
    Imf::InputPart in(*file.input, part);
    const Imath::Box2i& dw = in.header().dataWindow();
    for (int64_t y0 = dw.min.y; y0 <= dw.max.y; y0 += kBandLines) {
        const int y1 = int(std::min<int64_t>(y0 + kBandLines - 1, dw.max.y));
        const Imath::Box2i band(Imath::V2i(dw.min.x, int(y0)), Imath::V2i(dw.max.x, y1));
        BandBuffers buffers(in.header().channels(), band);
        Named(file, part, "rows " + std::to_string(y0) + " to " + std::to_string(y1), [&] {
            in.setFrameBuffer(buffers.fb);
            in.readPixels(int(y0), y1);
        });
    }
}

}  // namespace

void CheckPartDecodes(ExrFile& file, int part) {
    const Imf::Header& h = file.headers[size_t(part)];
    // Decoded for the render already, whole.
    if (file.stored.count(part)) return;
    // The core reads a part's full-size level only; a copy holds them all.
    if (CoderFor(h, Use::Read) == Coder::Core && !TilesOfSeveralLevels(h)) {
        try {
            exr::ReadPart(CoreOf(file).context(), part, {}, CoreThreads());
        } catch (const exr::CoreError& e) {
            throw Damaged(file.path, e);
        }
        return;
    }
    StartLibraryThreads();
    const bool tiled = h.hasType() ? Imf::isTiled(h.type()) : h.hasTileDescription();
    try {
        if (tiled) CheckTilesThroughLibrary(file, part);
        else CheckLinesThroughLibrary(file, part);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Damaged(file.path, e);
    }
}

}  // namespace dcli
