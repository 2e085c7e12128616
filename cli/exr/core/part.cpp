/*
 * Reads a part's header into a PartLayout and does the chunk arithmetic on it. LayoutOf throws on
 * sizes that would break the later divisions and casts, so Chunk, Bytes and Describe check nothing
 * themselves. Chunk turns an index into a rectangle counted from the data window's corner, and the
 * other two take that rectangle.
 */
#include "cli/exr/core/part.h"

#include <algorithm>

#include "cli/exr/core/error.h"

namespace dcli::exr {

// The index runs from 0 to chunks - 1, row by row from the top whatever line_order says: with
// tiles_x 5, index 13 is tile (3, 2).
ChunkRect PartLayout::Chunk(int index) const {
    ChunkRect r;
    if (tiled()) {
        r.tile_x = index % tiles_x;
        r.tile_y = index / tiles_x;
        r.x = r.tile_x * tile_width;
        r.y = r.tile_y * tile_height;
        // Tiles at the right and bottom edges are cut to the data window: 100 pixels in tiles of
        // 64 leave the second one 36 wide.
        r.width = std::min(tile_width, width - r.x);
        r.height = std::min(tile_height, height - r.y);
    } else {
        r.y = index * lines_per_chunk;
        r.width = width;
        r.height = std::min(lines_per_chunk, height - r.y);
    }
    return r;
}

// Counts one sample per pixel in every channel, so it holds only for a part with no subsampled
// channels.
size_t PartLayout::Bytes(const ChunkRect& r) const {
    size_t bytes = 0;
    for (const ChannelLayout& c : channels) bytes += size_t(c.bytes);
    return bytes * size_t(r.width) * size_t(r.height);
}

std::string PartLayout::Describe(const ChunkRect& r) const {
    if (tiled()) return "tile (" + std::to_string(r.tile_x) + ", " + std::to_string(r.tile_y) + ")";
    // Back to the file's own row numbers: with min.y -10, 16 lines at r.y 16 are rows 6 to 21.
    const int y = data_window.min.y + r.y;
    return "rows " + std::to_string(y) + " to " + std::to_string(y + r.height - 1);
}

std::string PartName(exr_const_context_t file, int part) {
    int parts = 0;
    std::string name = FileName(file);
    // A failed count also falls back to the plain file name, since the result only serves
    // messages.
    if (exr_get_count(file, &parts) != EXR_ERR_SUCCESS || parts <= 1) return name;
    name += ": part " + std::to_string(part);
    const char* own = nullptr;
    if (exr_get_name(file, part, &own) == EXR_ERR_SUCCESS && own && *own) name += " \"" + std::string(own) + "\"";
    return name;
}

PartLayout LayoutOf(exr_const_context_t file, int part, const std::string& subject) {
    ForgetMessage();
    PartLayout l;
    int parts = 0;
    Check(exr_get_count(file, &parts), subject, "counting the parts");
    if (part < 0 || part >= parts) throw CoreError(subject + ": no part " + std::to_string(part));
    Check(exr_get_storage(file, part, &l.storage), subject, "reading the part's type");
    if (l.storage != EXR_STORAGE_SCANLINE && l.storage != EXR_STORAGE_TILED)
        throw CoreError(subject + ": part " + std::to_string(part) + " is deep");
    Check(exr_get_compression(file, part, &l.compression), subject, "reading the compression");
    Check(exr_get_lineorder(file, part, &l.line_order), subject, "reading the line order");
    Check(exr_get_data_window(file, part, &l.data_window), subject, "reading the data window");
    // The corners are 32-bit, so their difference needs 64 bits: -2147483648 to 2147483647 is
    // 4294967296 wide, which the check below refuses before the cast to int.
    const int64_t w = int64_t(l.data_window.max.x) - l.data_window.min.x + 1;
    const int64_t h = int64_t(l.data_window.max.y) - l.data_window.min.y + 1;
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) throw CoreError(subject + ": a data window with no pixels");
    l.width = int(w);
    l.height = int(h);
    Check(exr_get_chunk_count(file, part, &l.chunks_in_part), subject, "counting the chunks");

    const exr_attr_chlist_t* list = nullptr;
    Check(exr_get_channels(file, part, &list), subject, "reading the channels");
    if (!list || list->num_channels <= 0) throw CoreError(subject + ": a part with no channels");
    for (int c = 0; c < list->num_channels; ++c) {
        const exr_attr_chlist_entry_t& e = list->entries[c];
        ChannelLayout ch;
        ch.name.assign(e.name.str, size_t(e.name.length));
        ch.type = e.pixel_type;
        ch.bytes = e.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
        ch.x_sampling = e.x_sampling;
        ch.y_sampling = e.y_sampling;
        l.channels.push_back(std::move(ch));
    }

    int64_t chunks = 0;
    if (l.tiled()) {
        uint32_t tw = 0, th = 0;
        exr_tile_round_mode_t round{};
        Check(exr_get_tile_descriptor(file, part, &tw, &th, &l.levels, &round), subject, "reading the tiles");
        if (tw == 0 || th == 0 || tw > INT32_MAX || th > INT32_MAX) throw CoreError(subject + ": tiles of no size");
        l.tile_width = int(tw);
        l.tile_height = int(th);
        // Rounded up so that a partial tile counts: w 100 and tw 64 give 163 / 64 = 2.
        l.tiles_x = int((w + tw - 1) / tw);
        l.tiles_y = int((h + th - 1) / th);
        chunks = int64_t(l.tiles_x) * l.tiles_y;
    } else {
        Check(exr_get_scanlines_per_chunk(file, part, &l.lines_per_chunk), subject, "reading the lines per chunk");
        if (l.lines_per_chunk <= 0) throw CoreError(subject + ": chunks of no lines");
        chunks = (h + l.lines_per_chunk - 1) / l.lines_per_chunk;
    }
    // The part may hold more chunks, as smaller levels count too, but with fewer some of the
    // full-size level would be missing. Passing this also proves that chunks fits an int.
    if (chunks > l.chunks_in_part)
        throw CoreError(subject + ": " + std::to_string(l.chunks_in_part) + " chunks, too few for the data window");
    l.chunks = int(chunks);
    return l;
}

}  // namespace dcli::exr
