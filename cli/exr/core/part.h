// A flat part's layout as OpenEXR's C core holds it, read or written: its
// data window, its channels, and how its full-size level is cut into chunks.
#pragma once

#include <OpenEXR/openexr.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dcli::exr {

struct ChannelLayout {
    std::string name;
    exr_pixel_type_t type = EXR_PIXEL_HALF;
    int bytes = 2;  // a sample's
    int x_sampling = 1, y_sampling = 1;
};

// The compressions whose chunks libdeflate codes here.
inline bool Deflated(exr_compression_t c) { return c == EXR_COMPRESSION_ZIP || c == EXR_COMPRESSION_ZIPS; }

// Where a chunk lies, from the data window's corner; and for a tile, which.
struct ChunkRect {
    int x = 0, y = 0, width = 0, height = 0;
    int tile_x = 0, tile_y = 0;
};

struct PartLayout {
    exr_storage_t storage = EXR_STORAGE_SCANLINE;
    exr_compression_t compression = EXR_COMPRESSION_NONE;
    exr_lineorder_t line_order = EXR_LINEORDER_INCREASING_Y;
    exr_attr_box2i_t data_window{};
    int width = 0, height = 0;
    int lines_per_chunk = 0;                                  // scan lines
    int tile_width = 0, tile_height = 0, tiles_x = 0, tiles_y = 0;  // tiles
    exr_tile_level_mode_t levels = EXR_TILE_ONE_LEVEL;
    int chunks = 0;         // of the full-size level
    int chunks_in_part = 0;  // of every level
    std::vector<ChannelLayout> channels;  // in the file's order

    bool tiled() const { return storage == EXR_STORAGE_TILED; }
    ChunkRect Chunk(int index) const;
    // The bytes of a chunk's pixels, every channel.
    size_t Bytes(const ChunkRect& r) const;
    // "rows 16 to 31" or "tile (2, 3)", for messages.
    std::string Describe(const ChunkRect& r) const;
};

// Calls run(c, y, bytes) for each run of one channel's samples in a chunk's
// pixels, in the order the format packs them: line after line, each line's
// channels in the part's order, a run `bytes` long; y counts rows from the
// data window's top.
template <class Run>
void ForEachRun(const PartLayout& l, const ChunkRect& r, Run&& run) {
    for (int line = 0; line < r.height; ++line)
        for (size_t c = 0; c < l.channels.size(); ++c)
            run(c, size_t(r.y + line), size_t(r.width) * size_t(l.channels[c].bytes));
}

// The file's name in messages about one of its parts: "shot.exr", or in a
// file of several parts "shot.exr: part 2 \"depth\"" (its name when it has one).
std::string PartName(exr_const_context_t file, int part);

// Throws CoreError naming `subject` for a part that is not there, deep, or
// has geometry the chunks cannot be laid over.
PartLayout LayoutOf(exr_const_context_t file, int part, const std::string& subject);

}  // namespace dcli::exr
