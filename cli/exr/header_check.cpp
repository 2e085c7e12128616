#include "cli/exr/header_check.h"

#include <openexr.h>

#include <algorithm>
#include <filesystem>

#include "cli/base/error.h"
#include "cli/base/memory.h"
#include "cli/exr/core/open.h"

namespace dcli {
namespace {

// The core's complaints about one file: the first is kept for the message.
void Complain(exr_const_context_t ctxt, exr_result_t, const char* message) {
    auto* first = static_cast<std::string*>(exr::CoreUserData(ctxt));
    if (first && first->empty() && message) *first = message;
}

struct Context {
    exr_context_t ctxt = nullptr;
    ~Context() {
        if (ctxt) exr_finish(&ctxt);
    }
};

// The bytes of an attribute's value as the libraries hold it.
uint64_t ValueBytes(const exr_attribute_t& a) {
    constexpr uint64_t kSmall = 64;  // a number, a box, a matrix and the like
    switch (a.type) {
        case EXR_ATTR_STRING: return a.string ? uint64_t(a.string->length) : 0;
        case EXR_ATTR_STRING_VECTOR: {
            uint64_t n = 0;
            for (int i = 0; a.stringvector && i < a.stringvector->n_strings; ++i)
                n += uint64_t(a.stringvector->strings[i].length) + sizeof(std::string);
            return n;
        }
        case EXR_ATTR_FLOAT_VECTOR: return a.floatvector ? uint64_t(a.floatvector->length) * 4 : 0;
        case EXR_ATTR_OPAQUE:
            return a.opaque ? uint64_t(std::max(a.opaque->size, a.opaque->unpacked_size)) : 0;
        case EXR_ATTR_PREVIEW: return a.preview ? uint64_t(a.preview->width) * a.preview->height * 4 : 0;
        case EXR_ATTR_CHLIST: return a.chlist ? uint64_t(a.chlist->num_channels) * kSmall : 0;
        default: return kSmall;
    }
}

// Every attribute of a part, its name and its value.
uint64_t AttributeBytes(exr_const_context_t ctxt, int part) {
    int32_t count = 0;
    if (exr_get_attribute_count(ctxt, part, &count) != EXR_ERR_SUCCESS) return 0;
    uint64_t bytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        const exr_attribute_t* a = nullptr;
        if (exr_get_attribute_by_index(ctxt, part, EXR_ATTR_LIST_FILE_ORDER, i, &a) == EXR_ERR_SUCCESS && a)
            bytes += uint64_t(a->name_length) + a->type_name_length + ValueBytes(*a);
    }
    return bytes;
}

// The fewest bytes the file must hold for a part's pixels: all of them
// uncompressed; a deflated chunk's 1032th (no deflate stream inflates more);
// 0 when the compression sets no such bound.
uint64_t LeastStoredBytes(exr_const_context_t ctxt, int part, int64_t w, int64_t h, const exr_attr_chlist_t& list) {
    exr_compression_t compression = EXR_COMPRESSION_NONE;
    if (exr_get_compression(ctxt, part, &compression) != EXR_ERR_SUCCESS) return 0;
    uint64_t pixels = 0;
    for (int c = 0; c < list.num_channels; ++c) {
        const exr_attr_chlist_entry_t& e = list.entries[c];
        if (e.x_sampling <= 0 || e.y_sampling <= 0) return 0;
        pixels += uint64_t(w / e.x_sampling) * uint64_t(h / e.y_sampling) * (e.pixel_type == EXR_PIXEL_HALF ? 2u : 4u);
    }
    if (compression == EXR_COMPRESSION_NONE) return pixels;
    if (compression == EXR_COMPRESSION_ZIP || compression == EXR_COMPRESSION_ZIPS) return pixels / 1032;
    return 0;
}

}  // namespace

uint64_t CheckDeclaredSizes(const std::string& path) {
    std::string complaint;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = Complain;
    init.user_data = &complaint;
    Context c;
    const exr_result_t opened = exr::StartRead(&c.ctxt, path, init);
    // The core skips some bad attributes and goes on; the C++ interface
    // would allocate for them, so any complaint refuses the file.
    if (opened != EXR_ERR_SUCCESS || !complaint.empty()) {
        const std::string why = complaint.empty() ? exr_get_default_error_message(opened) : complaint;
        throw Error(path, "truncated or damaged image data (" + OneLine(why) + ")");
    }
    std::error_code ec;
    const uintmax_t file_bytes = std::filesystem::file_size(path, ec);
    int parts = 0;
    exr_get_count(c.ctxt, &parts);
    uint64_t attributes = 0, largest = 0;
    for (int p = 0; p < parts; ++p) {
        exr_attr_box2i_t dw{};
        int32_t chunks = 0;
        const exr_attr_chlist_t* channels = nullptr;
        if (exr_get_data_window(c.ctxt, p, &dw) != EXR_ERR_SUCCESS || exr_get_chunk_count(c.ctxt, p, &chunks) ||
            exr_get_channels(c.ctxt, p, &channels) != EXR_ERR_SUCCESS || !channels)
            throw Error(path, "truncated or damaged image data (part " + std::to_string(p) + "'s header)");
        // Every chunk has an 8-byte entry in the part's offset table.
        if (!ec && uint64_t(chunks) * 8 > file_bytes)
            throw Error(path, "truncated or damaged image data (part " + std::to_string(p) + " declares " +
                                  std::to_string(chunks) + " chunks, more than the file's " +
                                  std::to_string(file_bytes) + " bytes hold)");
        const int64_t w = int64_t(dw.max.x) - dw.min.x + 1, h = int64_t(dw.max.y) - dw.min.y + 1;
        if (w <= 0 || h <= 0) throw Error(path, "an image with no pixels");
        if (const uint64_t least = LeastStoredBytes(c.ctxt, p, w, h, *channels); !ec && least > file_bytes)
            throw Error(path, "truncated or damaged image data (part " + std::to_string(p) + "'s pixels need " +
                                  std::to_string(least) + " bytes of the file, which holds " +
                                  std::to_string(file_bytes) + ")");
        // Every channel read as floats, the host's float picture beside them.
        const uint64_t footprint = FrameFootprint(w, h, uint64_t(channels->num_channels) * 4, 32);
        CheckMemory(path, footprint);
        largest = std::max(largest, footprint);
        attributes += AttributeBytes(c.ctxt, p);
    }
    // A header is held many times over by the readers and the writer.
    const uint64_t held = attributes * kHeaderCopies;
    if (held > MemoryLimit())
        throw Error(path, "its header's attributes take " + ShowBytes(attributes) + ", about " + ShowBytes(held) +
                              " with the copies reading and writing make, more than the " + ShowBytes(MemoryLimit()) +
                              " allowed (--max-memory)");
    CheckMemory(path, largest + held);
    return held;
}

}  // namespace dcli
