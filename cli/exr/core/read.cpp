#include "cli/exr/core/read.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cli/exr/core/chunks.h"
#include "cli/exr/core/error.h"
#include "cli/exr/core/open.h"
#include "cli/exr/core/part.h"
#include "cli/exr/core/samples.h"
#include "cli/exr/core/deflate_chunks.h"

namespace dcli::exr {
namespace {

// What every task decoding a part shares.
struct ReadPlan {
    exr_const_context_t file;
    int part;
    std::string subject;
    PartLayout layout;
    std::vector<const ChannelTarget*> targets;  // per channel, in the file's order; null: dropped
};

// One task's pipeline: the library's reading of the chunk, our checks of its
// sizes before the library allocates for it, libdeflate or the library's own
// routine to decompress it, and our unpacking into the targets. It lives
// where it was made (the library keeps pointers into it).
class ReadTask : public ChunkWork {
public:
    explicit ReadTask(const ReadPlan& plan) : plan_(plan) {}
    ~ReadTask() { exr_decoding_destroy(plan_.file, &pipe_); }
    ReadTask(const ReadTask&) = delete;
    ReadTask& operator=(const ReadTask&) = delete;

    // Decodes chunk `index`; false with `problem` saying why.
    bool Do(int index);

private:
    bool Start(const exr_chunk_info_t& chunk);
    static ReadTask& Of(exr_decode_pipeline_t* pipe) { return *static_cast<ReadTask*>(pipe->decoding_user_data); }
    // A chunk as large as its pixels is stored as it is, whatever the
    // compression (as OpenEXR's C++ library reads it): true when so.
    static bool StoredAsItIs(exr_decode_pipeline_t* pipe);

    // The pipeline's steps, called from the library's C code.
    static exr_result_t CheckAndRead(exr_decode_pipeline_t* pipe) noexcept;
    static exr_result_t Inflate(exr_decode_pipeline_t* pipe) noexcept;
    static exr_result_t LibraryDecompress(exr_decode_pipeline_t* pipe) noexcept;
    static exr_result_t Unpack(exr_decode_pipeline_t* pipe) noexcept;

    const ReadPlan& plan_;
    exr_decode_pipeline_t pipe_ = EXR_DECODE_PIPELINE_INITIALIZER;
    exr_result_t (*library_read_)(exr_decode_pipeline_t*) = nullptr;
    exr_result_t (*library_decompress_)(exr_decode_pipeline_t*) = nullptr;
    DeflateChunks zip_;
};

bool ReadTask::Do(int index) {
    const PartLayout& l = plan_.layout;
    Begin(l, index);
    exr_chunk_info_t chunk{};
    const exr_result_t rv =
        l.tiled() ? exr_read_tile_chunk_info(plan_.file, plan_.part, rect.tile_x, rect.tile_y, 0, 0, &chunk)
                  : exr_read_scanline_chunk_info(plan_.file, plan_.part, l.data_window.min.y + rect.y, &chunk);
    if (rv != EXR_ERR_SUCCESS) return Fail(LibraryMessage(rv));
    if (chunk.width != rect.width || chunk.height != rect.height) return Fail("the chunk's size is not the part's");
    if (!started) {
        if (!Start(chunk)) return false;
    } else if (const exr_result_t u = exr_decoding_update(plan_.file, plan_.part, &chunk, &pipe_); u != EXR_ERR_SUCCESS) {
        return Fail(LibraryMessage(u));
    }
    if (const exr_result_t r = exr_decoding_run(plan_.file, plan_.part, &pipe_); r != EXR_ERR_SUCCESS)
        return Fail(problem.empty() ? LibraryMessage(r) : problem);
    return true;
}

bool ReadTask::Start(const exr_chunk_info_t& chunk) {
    exr_result_t rv = exr_decoding_initialize(plan_.file, plan_.part, &chunk, &pipe_);
    // With no channel pointers given, the library picks its reader and its
    // decompressor for the part; the unpacking is ours.
    if (rv == EXR_ERR_SUCCESS) rv = exr_decoding_choose_default_routines(plan_.file, plan_.part, &pipe_);
    if (rv != EXR_ERR_SUCCESS) return Fail(LibraryMessage(rv));
    if (pipe_.channel_count != int(plan_.layout.channels.size())) return Fail("the chunk's channels are not the part's");
    library_read_ = pipe_.read_fn;
    library_decompress_ = pipe_.decompress_fn;
    if (!library_read_) return Fail("the library has no reader for the part");
    pipe_.read_fn = &CheckAndRead;
    if (Deflated(plan_.layout.compression))
        pipe_.decompress_fn = &Inflate;
    else if (library_decompress_)
        pipe_.decompress_fn = &LibraryDecompress;
    pipe_.unpack_and_convert_fn = &Unpack;
    pipe_.decoding_user_data = this;
    started = true;
    return true;
}

bool ReadTask::StoredAsItIs(exr_decode_pipeline_t* pipe) {
    if (pipe->chunk.packed_size != pipe->chunk.unpacked_size) return false;
    if (pipe->unpacked_buffer != pipe->packed_buffer)
        std::memcpy(pipe->unpacked_buffer, pipe->packed_buffer, pipe->chunk.unpacked_size);
    return true;
}

exr_result_t ReadTask::CheckAndRead(exr_decode_pipeline_t* pipe) noexcept {
    ReadTask& t = Of(pipe);
    return Guarded(t, [&]() -> exr_result_t {
        const uint64_t packed = pipe->chunk.packed_size, unpacked = pipe->chunk.unpacked_size;
        const exr_compression_t compression = t.plan_.layout.compression;
        if (unpacked != t.plan_.layout.Bytes(t.rect)) {
            t.problem = "the chunk's size is not the part's";
            return EXR_ERR_CORRUPT_CHUNK;
        }
        if (compression == EXR_COMPRESSION_NONE && packed != unpacked) {
            t.problem = "an uncompressed chunk of " + std::to_string(packed) + " bytes for " + std::to_string(unpacked);
            return EXR_ERR_CORRUPT_CHUNK;
        }
        // No deflate stream inflates more than 1032 times (a 258-byte match
        // in two bits): a chunk that claims more is damaged, and is refused
        // before anything is allocated for its pixels.
        if (Deflated(compression) && packed < unpacked && unpacked / 1032 > packed) {
            t.problem = std::to_string(packed) + " bytes cannot hold the chunk's " + std::to_string(unpacked);
            return EXR_ERR_CORRUPT_CHUNK;
        }
        return t.library_read_(pipe);
    });
}

exr_result_t ReadTask::Inflate(exr_decode_pipeline_t* pipe) noexcept {
    ReadTask& t = Of(pipe);
    return Guarded(t, [&]() -> exr_result_t {
        if (StoredAsItIs(pipe)) return EXR_ERR_SUCCESS;
        switch (t.zip_.Decompress(static_cast<const uint8_t*>(pipe->packed_buffer), pipe->chunk.packed_size,
                                  static_cast<uint8_t*>(pipe->unpacked_buffer), pipe->chunk.unpacked_size)) {
            case InflateResult::Ok:
                return EXR_ERR_SUCCESS;
            case InflateResult::WrongSize:
                t.problem = "the compressed data do not inflate to the chunk's size";
                break;
            case InflateResult::BadData:
                t.problem = "the compressed data are damaged";
                break;
        }
        return EXR_ERR_CORRUPT_CHUNK;
    });
}

// What a PXR24 chunk's zlib stream inflates to: per line, per channel, its
// samples' bytes with floats cut to 24 bits.
size_t Pxr24Bytes(const PartLayout& l, const ChunkRect& r) {
    size_t line = 0;
    for (const ChannelLayout& c : l.channels)
        line += size_t(r.width) * (c.type == EXR_PIXEL_FLOAT ? 3u : size_t(c.bytes));
    return line * size_t(r.height);
}

// Whether a B44 or B44A chunk of `size` bytes is exactly its blocks: per
// channel, a half one's 4x4 blocks of 14 bytes (3 for a flat one, told by
// its third byte), any other one's samples as they are.
bool B44Exact(const PartLayout& l, const ChunkRect& r, const uint8_t* in, size_t size) {
    size_t at = 0;
    for (const ChannelLayout& c : l.channels) {
        if (c.type != EXR_PIXEL_HALF) {
            at += size_t(r.width) * size_t(r.height) * size_t(c.bytes);
            continue;
        }
        for (int y = 0; y < r.height; y += 4)
            for (int x = 0; x < r.width; x += 4) {
                if (at + 3 > size) return false;
                at += in[at + 2] >= (13 << 2) ? 3 : 14;
            }
    }
    return at == size;
}

exr_result_t ReadTask::LibraryDecompress(exr_decode_pipeline_t* pipe) noexcept {
    ReadTask& t = Of(pipe);
    return Guarded(t, [&]() -> exr_result_t {
        if (StoredAsItIs(pipe)) return EXR_ERR_SUCCESS;
        // The chunk is the size its pixels need, as OpenEXR's C++ library
        // demands (its C core reads one of other data, ZIP's labelled PXR24).
        const auto* packed = static_cast<const uint8_t*>(pipe->packed_buffer);
        const size_t packed_size = pipe->chunk.packed_size;
        const exr_compression_t compression = t.plan_.layout.compression;
        if (compression == EXR_COMPRESSION_PXR24) {
            const InflateResult r = t.zip_.CheckStream(packed, packed_size, Pxr24Bytes(t.plan_.layout, t.rect));
            if (r != InflateResult::Ok) {
                t.problem = r == InflateResult::WrongSize ? "the compressed data do not inflate to the chunk's size"
                                                          : "the compressed data are damaged";
                return EXR_ERR_CORRUPT_CHUNK;
            }
        } else if ((compression == EXR_COMPRESSION_B44 || compression == EXR_COMPRESSION_B44A) &&
                   !B44Exact(t.plan_.layout, t.rect, packed, packed_size)) {
            t.problem = "the compressed data are not the chunk's blocks";
            return EXR_ERR_CORRUPT_CHUNK;
        }
        // Whatever a damaged chunk leaves undecoded reads as zeros, never as
        // the buffer's last contents.
        std::memset(pipe->unpacked_buffer, 0, pipe->chunk.unpacked_size);
        return t.library_decompress_(pipe);
    });
}

exr_result_t ReadTask::Unpack(exr_decode_pipeline_t* pipe) noexcept {
    ReadTask& t = Of(pipe);
    const PartLayout& l = t.plan_.layout;
    if (pipe->chunk.unpacked_size != l.Bytes(t.rect) || !pipe->unpacked_buffer) {
        t.problem = "the chunk's size is not the part's";
        return EXR_ERR_CORRUPT_CHUNK;
    }
    const auto* from = static_cast<const uint8_t*>(pipe->unpacked_buffer);
    const size_t x = size_t(t.rect.x);
    ForEachRun(l, t.rect, [&](size_t c, size_t y, size_t bytes) {
        const ChannelLayout& ch = l.channels[c];
        if (const ChannelTarget* to = t.plan_.targets[c]) {
            if (to->stored)
                FileOrderCopy(from, bytes, size_t(ch.bytes),
                              reinterpret_cast<uint8_t*>(to->stored) + (y * size_t(l.width) + x) * size_t(ch.bytes));
            else
                SamplesToFloats(ch.type, from, size_t(t.rect.width), to->floats + y * to->y_stride + x * to->x_stride,
                                to->x_stride);
        }
        from += bytes;
    });
    return EXR_ERR_SUCCESS;
}

// Why ReadPart cannot decode a part, or "" when it can.
std::string Refusal(exr_const_context_t file, int part) {
    PartLayout l;
    const std::string subject = FileName(file);
    try {
        l = LayoutOf(file, part, subject);
    } catch (const CoreError& e) {
        const std::string what = e.what(), head = subject + ": ";
        return what.rfind(head, 0) == 0 ? what.substr(head.size()) : what;
    }
    for (const ChannelLayout& c : l.channels)
        if (c.x_sampling != 1 || c.y_sampling != 1) return "channel \"" + c.name + "\" is subsampled";
    switch (l.compression) {
        case EXR_COMPRESSION_NONE:
        case EXR_COMPRESSION_RLE:
        case EXR_COMPRESSION_ZIPS:
        case EXR_COMPRESSION_ZIP:
        case EXR_COMPRESSION_PIZ:
        case EXR_COMPRESSION_PXR24:
        case EXR_COMPRESSION_B44:
        case EXR_COMPRESSION_B44A:
            return "";
        case EXR_COMPRESSION_DWAA:
            return "DWAA compression, which this OpenEXR's C core does not decode";
        case EXR_COMPRESSION_DWAB:
            return "DWAB compression, which this OpenEXR's C core does not decode";
        default:
            return "compression " + std::to_string(int(l.compression)) + ", which this OpenEXR's C core does not decode";
    }
}

}  // namespace

CoreFile::CoreFile(const std::string& path) : path_(path) {
    ForgetMessage();
    const exr_result_t rv = StartRead(&ctxt_, path, QuietInitializer());
    if (rv != EXR_ERR_SUCCESS) {
        exr_finish(&ctxt_);
        Check(rv, path, "opening");
    }
}

CoreFile::~CoreFile() { exr_finish(&ctxt_); }

int CoreFile::parts() const {
    int n = 0;
    Check(exr_get_count(ctxt_, &n), path_, "counting the parts");
    return n;
}

void ReadPart(exr_const_context_t file, int part, const std::map<std::string, ChannelTarget>& targets,
              const Threads& threads) {
    const std::string subject = PartName(file, part);
    if (const std::string why = Refusal(file, part); !why.empty()) throw CoreError(subject + ": " + why);
    ReadPlan plan{file, part, subject, LayoutOf(file, part, subject), {}};
    plan.targets.assign(plan.layout.channels.size(), nullptr);
    for (const auto& [name, target] : targets) {
        auto c = std::find_if(plan.layout.channels.begin(), plan.layout.channels.end(),
                              [&](const ChannelLayout& ch) { return ch.name == name; });
        if (c == plan.layout.channels.end()) throw CoreError(subject + ": no channel \"" + name + "\"");
        if (!target.stored && !target.floats) throw CoreError(subject + ": nowhere to put channel \"" + name + "\"");
        plan.targets[size_t(c - plan.layout.channels.begin())] = &target;
    }
    ForEachChunk<ReadTask>(threads, plan, plan.layout, subject);
}

}  // namespace dcli::exr
