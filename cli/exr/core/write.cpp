/*
 * Writes an OpenEXR file through the C core, whose output goes to a FileSink. The constructor
 * writes the headers, the parts follow in number order, each encoded by WritePart or copied by
 * CopyPart, and Finish closes the file once all are there. In WritePart, WriteTasks encode chunks
 * in parallel: each chunk passes through Pack, a compressor and Keep inside the library's
 * pipeline, then into the InOrder the tasks share, which writes chunk 0, 1, 2 and so on.
 * next_part_ moves on only after a whole part is written, so a part that failed keeps Finish from
 * succeeding.
 */
#include "cli/exr/core/write.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTileDescriptionAttribute.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "cli/exr/core/chunks.h"
#include "cli/exr/core/error.h"
#include "cli/exr/core/header.h"
#include "cli/exr/core/part.h"
#include "cli/exr/core/samples.h"
#include "cli/exr/core/deflate_chunks.h"

namespace dcli::exr {

// The file under the context is written by us, through the sink, so that a
// failure keeps its errno (a full disk says so).
int64_t CoreWriter::Write(exr_const_context_t, void* sink, const void* buffer, uint64_t size, uint64_t offset,
                          exr_stream_error_func_ptr_t) {
    // All or nothing: the library gets the full size back or -1, and the reason stays in the sink,
    // where Check and WritePart look for it.
    return static_cast<FileSink*>(sink)->WriteAt(offset, buffer, size_t(size)) ? int64_t(size) : -1;
}

namespace {

// Asked by WritePart alone. CopyPart never encodes, so it can carry over chunks of a compression
// that is refused here.
bool Encodable(exr_compression_t c) {
    return c == EXR_COMPRESSION_NONE || c == EXR_COMPRESSION_RLE || Deflated(c) || c == EXR_COMPRESSION_PIZ;
}

exr_result_t WriteChunk(exr_context_t file, int part, const PartLayout& l, const ChunkRect& r, const void* bytes,
                        size_t size) {
    return l.tiled() ? exr_write_tile_chunk(file, part, r.tile_x, r.tile_y, 0, 0, bytes, size)
                     : exr_write_scanline_chunk(file, part, l.data_window.min.y + r.y, bytes, size);
}

// The chunks of a part, encoded in any order, written in theirs: whoever
// hands over the next chunk to write writes it, and every chunk after it
// that is ready.
class InOrder {
public:
    InOrder(int chunks, std::function<std::string(int, const std::vector<uint8_t>&)> write)
        : ready_(size_t(chunks)), bytes_(size_t(chunks)), write_(std::move(write)) {}

    // False, with the chunk and the problem, when writing a chunk failed.
    bool Put(int chunk, std::vector<uint8_t>&& bytes, ChunkWork& work) {
        // Held while writing too, so one thread at a time writes to the file and the chunks cannot
        // overtake each other.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!problem_.empty()) {  // nothing is written after a chunk that was not
            work.failed_chunk = next_;
            return work.Fail(problem_);
        }
        bytes_[size_t(chunk)] = std::move(bytes);
        ready_[size_t(chunk)] = 1;
        // If chunks 1 and 2 come first, they wait in bytes_; chunk 0 then writes all three and
        // leaves next_ at 3. Moving the bytes out frees each chunk's memory as soon as it is
        // written.
        for (; next_ < int(ready_.size()) && ready_[size_t(next_)]; ++next_) {
            std::vector<uint8_t> done = std::move(bytes_[size_t(next_)]);
            if (problem_ = write_(next_, done); !problem_.empty()) {
                // next_ is not advanced on a failure, so it goes on naming the chunk that failed.
                // The failure is charged to that chunk, which may have been encoded by another
                // task than the one reporting it.
                work.failed_chunk = next_;
                return work.Fail(problem_);
            }
        }
        return true;
    }
    // Takes no lock, so it is for use after the tasks have returned, as WritePart does.
    int written() const { return next_; }

private:
    std::mutex mutex_;
    std::vector<char> ready_;
    std::vector<std::vector<uint8_t>> bytes_;
    std::function<std::string(int, const std::vector<uint8_t>&)> write_;
    int next_ = 0;
    // Empty as long as all writes have succeeded; write_ returns "" for success.
    std::string problem_;
};

// What every task encoding a part shares.
struct WritePlan {
    exr_context_t file;
    int part;
    PartLayout layout;
    // Points into the caller's map, which has to outlive the tasks.
    std::vector<const ChannelSource*> sources;  // per channel, in the file's order
    int zip_level;
    InOrder* in_order;
};

// One task's pipeline: our packing of the sources into the chunk's pixels,
// libdeflate or the library's own routine to compress them, and the bytes
// handed to the writer, which writes the chunks in order. It lives where it
// was made (the library keeps pointers into it).
class WriteTask : public ChunkWork {
public:
    explicit WriteTask(const WritePlan& plan) : plan_(plan), zip_(plan.zip_level) {}
    ~WriteTask() {
        // Without this, the library would be left holding a pointer to memory that the vector
        // frees.
        if (pipe_.compressed_buffer == zip_out_.data()) pipe_.compressed_buffer = nullptr;  // ours, not the library's
        exr_encoding_destroy(plan_.file, &pipe_);
    }
    WriteTask(const WriteTask&) = delete;
    WriteTask& operator=(const WriteTask&) = delete;

    // Encodes chunk `index` and hands it to the writer; false with
    // `problem` saying why not.
    bool Do(int index);

private:
    bool Start(const exr_chunk_info_t& chunk);
    static WriteTask& Of(exr_encode_pipeline_t* pipe) { return *static_cast<WriteTask*>(pipe->encoding_user_data); }

    // The pipeline's steps, called from the library's C code.
    static exr_result_t Pack(exr_encode_pipeline_t* pipe) noexcept;
    static exr_result_t Deflate(exr_encode_pipeline_t* pipe) noexcept;
    static exr_result_t Keep(exr_encode_pipeline_t* pipe) noexcept;

    const WritePlan& plan_;
    exr_encode_pipeline_t pipe_ = EXR_ENCODE_PIPELINE_INITIALIZER;
    DeflateChunks zip_;
    std::vector<uint8_t> zip_out_, out_;
};

bool WriteTask::Do(int index) {
    const PartLayout& l = plan_.layout;
    Begin(l, index);
    exr_chunk_info_t chunk{};
    const exr_result_t rv =
        l.tiled() ? exr_write_tile_chunk_info(plan_.file, plan_.part, rect.tile_x, rect.tile_y, 0, 0, &chunk)
                  : exr_write_scanline_chunk_info(plan_.file, plan_.part, l.data_window.min.y + rect.y, &chunk);
    if (rv != EXR_ERR_SUCCESS) return Fail(LibraryMessage(rv));
    // The pipeline is set up for the task's first chunk and only updated for later ones, which
    // keeps its buffers and the routines chosen in Start.
    if (!started) {
        if (!Start(chunk)) return false;
    } else if (const exr_result_t u = exr_encoding_update(plan_.file, plan_.part, &chunk, &pipe_); u != EXR_ERR_SUCCESS) {
        return Fail(LibraryMessage(u));
    }
    // Pack measures its runs by rect, while the library sized the pipeline by its own idea of the
    // chunk, so the two must agree before anything is packed.
    for (int c = 0; c < pipe_.channel_count; ++c)
        if (pipe_.channels[c].width != rect.width || pipe_.channels[c].height != rect.height)
            return Fail("the chunk's size is not the part's");
    // The steps can hand only a code back through the library, so they leave their words in
    // problem, which is preferred to the library's message.
    if (const exr_result_t r = exr_encoding_run(plan_.file, plan_.part, &pipe_); r != EXR_ERR_SUCCESS)
        return Fail(problem.empty() ? LibraryMessage(r) : problem);
    return plan_.in_order->Put(index, std::move(out_), *this);
}

bool WriteTask::Start(const exr_chunk_info_t& chunk) {
    exr_result_t rv = exr_encoding_initialize(plan_.file, plan_.part, &chunk, &pipe_);
    if (rv != EXR_ERR_SUCCESS) return Fail(LibraryMessage(rv));
    if (pipe_.channel_count != int(plan_.layout.channels.size())) return Fail("the chunk's channels are not the part's");
    // The library wants every channel to have samples; ours come from the
    // plan, packed by Pack.
    for (int c = 0; c < pipe_.channel_count; ++c) {
        exr_coding_channel_info_t& ch = pipe_.channels[c];
        const ChannelSource& from = *plan_.sources[size_t(c)];
        ch.encode_from_ptr = from.stored ? reinterpret_cast<const uint8_t*>(from.stored)
                                         : reinterpret_cast<const uint8_t*>(from.floats);
        // Strides of tightly packed samples, for instance 2 and 3840 bytes for a half channel 1920
        // wide. Pack does not read them; it goes by the strides of the ChannelSource.
        ch.user_pixel_stride = ch.bytes_per_element;
        ch.user_line_stride = ch.bytes_per_element * ch.width;
    }
    // Has to come before the steps are replaced below, since it fills in the same function
    // pointers. Compressions other than the deflated ones keep the routine chosen here.
    rv = exr_encoding_choose_default_routines(plan_.file, plan_.part, &pipe_);
    if (rv != EXR_ERR_SUCCESS) return Fail(LibraryMessage(rv));
    pipe_.convert_and_pack_fn = &Pack;
    if (Deflated(plan_.layout.compression)) pipe_.compress_fn = &Deflate;
    // The chunks are written in order once compressed, by the writer.
    pipe_.yield_until_ready_fn = nullptr;
    pipe_.write_fn = &Keep;
    // Lets Of find the task again from the bare pipeline that the static steps are given.
    pipe_.encoding_user_data = this;
    started = true;
    return true;
}

exr_result_t WriteTask::Pack(exr_encode_pipeline_t* pipe) noexcept {
    WriteTask& t = Of(pipe);
    const PartLayout& l = t.plan_.layout;
    const size_t total = l.Bytes(t.rect);
    if (!pipe->packed_buffer || pipe->packed_alloc_size < total) {
        t.problem = "no room to pack the chunk";
        return EXR_ERR_OUT_OF_MEMORY;
    }
    auto* to = static_cast<uint8_t*>(pipe->packed_buffer);
    const size_t x = size_t(t.rect.x);
    ForEachRun(l, t.rect, [&](size_t c, size_t y, size_t bytes) {
        const ChannelLayout& ch = l.channels[c];
        // Both offsets count from the data window's corner. For x = 64, y = 3 in a window 100
        // wide, stored halves start at byte (3 * 100 + 64) * 2 = 728, while floats with strides 4
        // and 400 start at element 3 * 400 + 64 * 4 = 1456. Stored samples win if a source has
        // both, and they are in this machine's byte order, hence FileOrderCopy.
        const ChannelSource& from = *t.plan_.sources[c];
        if (from.stored)
            FileOrderCopy(reinterpret_cast<const uint8_t*>(from.stored) + (y * size_t(l.width) + x) * size_t(ch.bytes),
                          bytes, size_t(ch.bytes), to);
        else
            FloatsToSamples(ch.type, from.floats + y * from.y_stride + x * from.x_stride, from.x_stride,
                            size_t(t.rect.width), to);
        to += bytes;
    });
    // Deflate takes this as the length of its input.
    pipe->packed_bytes = total;
    return EXR_ERR_SUCCESS;
}

exr_result_t WriteTask::Deflate(exr_encode_pipeline_t* pipe) noexcept {
    WriteTask& t = Of(pipe);
    return Guarded(t, [&]() -> exr_result_t {
        const size_t n = pipe->packed_bytes;
        // Grows to the largest chunk seen and is then reused. Compress is passed no separate
        // capacity, so its result has to fit in n bytes.
        if (t.zip_out_.size() < n) t.zip_out_.resize(n);
        pipe->compressed_bytes = t.zip_.Compress(static_cast<const uint8_t*>(pipe->packed_buffer), n, t.zip_out_.data());
        // Set anew for each chunk, because the resize may have moved the vector, and the
        // destructor compares against this pointer.
        pipe->compressed_buffer = t.zip_out_.data();
        pipe->compressed_alloc_size = 0;  // not the library's to free
        return EXR_ERR_SUCCESS;
    });
}

// Stands in the pipeline's write step but writes nothing to the file. The bytes are copied out
// because the chunk may wait in InOrder for earlier ones while this task reuses its compression
// buffer for the next.
exr_result_t WriteTask::Keep(exr_encode_pipeline_t* pipe) noexcept {
    WriteTask& t = Of(pipe);
    return Guarded(t, [&]() -> exr_result_t {
        const auto* bytes = static_cast<const uint8_t*>(pipe->compressed_buffer);
        t.out_.assign(bytes, bytes + pipe->compressed_bytes);
        return EXR_ERR_SUCCESS;
    });
}

bool Tiled(const Imf::Header& h) {
    // The type decides where there is one: a scanline part that also carries a tile description is
    // not tiled.
    return h.hasType() ? Imf::isTiled(h.type()) : h.hasTileDescription();
}

// Chunks are copied without being decoded, so whatever shapes their bytes has to match, including
// the order of the channels. Parts with different numbers of channels compare unequal, as
// std::equal is given both ends.
bool SameLayout(const PartLayout& a, const PartLayout& b) {
    auto same_channel = [](const ChannelLayout& x, const ChannelLayout& y) {
        return x.name == y.name && x.type == y.type && x.x_sampling == y.x_sampling && x.y_sampling == y.y_sampling;
    };
    return a.storage == b.storage && a.compression == b.compression && a.data_window.min.x == b.data_window.min.x &&
           a.data_window.min.y == b.data_window.min.y && a.data_window.max.x == b.data_window.max.x &&
           a.data_window.max.y == b.data_window.max.y && a.lines_per_chunk == b.lines_per_chunk &&
           a.tile_width == b.tile_width && a.tile_height == b.tile_height &&
           std::equal(a.channels.begin(), a.channels.end(), b.channels.begin(), b.channels.end(), same_channel);
}

// Why the core cannot write a file with this part, or "" when it can.
std::string WriteUnsupported(const Imf::Header& h) {
    if (h.hasType() && Imf::isDeepData(h.type())) return "deep parts are written by the C++ library";
    if (Tiled(h) && h.hasTileDescription() && h.tileDescription().mode != Imf::ONE_LEVEL)
        return "tiles with more than one level";
    if (h.lineOrder() == Imf::DECREASING_Y) return "decreasing line order";
    // Pack takes rect.width samples of each channel in a run, which holds only when no channel is
    // subsampled.
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c)
        if (c.channel().xSampling != 1 || c.channel().ySampling != 1)
            return std::string("channel \"") + c.name() + "\" is subsampled";
    return "";
}

}  // namespace

CoreWriter::CoreWriter(FileSink& sink, const std::string& name, const std::vector<Imf::Header>& headers)
    : path_(name), sink_(sink) {
    // Every header is checked before the library starts, so a refused part leaves the sink
    // untouched.
    for (const Imf::Header& h : headers)
        if (const std::string why = WriteUnsupported(h); !why.empty()) throw CoreError(path_ + ": " + why);
    try {
        ForgetMessage();
        exr_context_initializer_t init = QuietInitializer();
        init.user_data = &sink_;
        init.write_fn = &CoreWriter::Write;
        Check(exr_start_write(&ctxt_, path_.c_str(), EXR_WRITE_FILE_DIRECTLY, &init), "starting the file");
        AddParts(ctxt_, headers, path_);
        Check(exr_write_header(ctxt_), "writing the headers");
        parts_ = int(headers.size());
        // Kept by part number, for the WritePlan of each part.
        for (const Imf::Header& h : headers) zip_levels_.push_back(h.zipCompressionLevel());
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the context has to
        // be released here.
        Abandon();
        throw;
    }
}

CoreWriter::~CoreWriter() {
    if (!finished_) Abandon();
}

void CoreWriter::Abandon() noexcept {
    if (ctxt_) exr_finish(&ctxt_);
}

void CoreWriter::Check(exr_result_t code, const std::string& doing) const {
    if (code == EXR_ERR_SUCCESS) return;
    // The sink's error comes first: the library knows only that a write failed, the sink knows
    // why, such as a full disk.
    if (sink_.error()) throw CoreError(path_ + ": " + sink_.Problem());
    throw CoreError(path_ + ": " + doing + ": " + LibraryMessage(code));
}

void CoreWriter::StartPart(int part) {
    if (finished_ || !ctxt_) throw CoreError(path_ + ": the file is finished");
    if (part != next_part_)
        throw CoreError(path_ + ": part " + std::to_string(part) + " written before part " + std::to_string(next_part_));
}

void CoreWriter::WritePart(int part, const std::map<std::string, ChannelSource>& sources, const Threads& threads) {
    StartPart(part);
    // in_order is filled in below, because the InOrder needs the plan's layout first.
    WritePlan plan{ctxt_, part, LayoutOf(ctxt_, part, path_), {}, zip_levels_[size_t(part)], nullptr};
    const PartLayout& l = plan.layout;
    if (!Encodable(l.compression)) throw CoreError(path_ + ": a compression encoded by the C++ library");
    // Goes through the file's channels, so sources ends up in their order; entries of the map that
    // match no channel are ignored.
    for (const ChannelLayout& c : l.channels) {
        auto s = sources.find(c.name);
        if (s == sources.end() || (!s->second.floats && !s->second.stored))
            throw CoreError(path_ + ": no pixels for channel \"" + c.name + "\"");
        plan.sources.push_back(&s->second);
    }
    // Called by InOrder under its lock, on whichever task's thread completes the sequence.
    InOrder in_order(l.chunks, [&](int i, const std::vector<uint8_t>& bytes) -> std::string {
        ForgetMessage();
        const exr_result_t rv = WriteChunk(ctxt_, part, l, l.Chunk(i), bytes.data(), bytes.size());
        if (rv == EXR_ERR_SUCCESS) return "";
        return sink_.error() ? sink_.Problem() : LibraryMessage(rv);
    });
    plan.in_order = &in_order;
    ForEachChunk<WriteTask>(threads, plan, l, path_);
    if (in_order.written() != l.chunks) throw CoreError(path_ + ": part " + std::to_string(part) + " left unfinished");
    ++next_part_;
}

void CoreWriter::CopyPart(int part, exr_const_context_t from, int from_part) {
    StartPart(part);
    const std::string source = PartName(from, from_part);
    const PartLayout l = LayoutOf(ctxt_, part, path_);
    if (!SameLayout(l, LayoutOf(from, from_part, source)))
        throw CoreError(path_ + ": part " + std::to_string(part) + " is not laid out as part " +
                        std::to_string(from_part) + " of " + source);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < l.chunks; ++i) {
        const ChunkRect r = l.Chunk(i);
        exr_chunk_info_t chunk{};
        ForgetMessage();
        exr_result_t rv = l.tiled() ? exr_read_tile_chunk_info(from, from_part, r.tile_x, r.tile_y, 0, 0, &chunk)
                                    : exr_read_scanline_chunk_info(from, from_part, l.data_window.min.y + r.y, &chunk);
        // The library has checked the size against the file's.
        if (rv == EXR_ERR_SUCCESS) {
            // One buffer serves all the chunks, holding each in its compressed form.
            bytes.resize(size_t(chunk.packed_size));
            rv = exr_read_chunk(from, from_part, &chunk, bytes.data());
        }
        // A failed read names the source file, a failed write below names this one.
        if (rv != EXR_ERR_SUCCESS) throw CoreError(source + ": " + l.Describe(r) + ": " + LibraryMessage(rv));
        Check(WriteChunk(ctxt_, part, l, r, bytes.data(), bytes.size()), "writing " + l.Describe(r));
    }
    ++next_part_;
}

void CoreWriter::Finish(bool to_disk) {
    if (finished_) return;
    // exr_finish clears ctxt_, so a second call after a failed Finish ends here.
    if (!ctxt_) throw CoreError(path_ + ": the file was abandoned");
    if (next_part_ != parts_) throw CoreError(path_ + ": part " + std::to_string(next_part_) + " was not written");
    ForgetMessage();
    const exr_result_t rv = exr_finish(&ctxt_);
    // Synced only when all went well so far; a failure is recorded in the sink, so that the check
    // below reports its errno.
    if (rv == EXR_ERR_SUCCESS && !sink_.error() && to_disk && ::fsync(sink_.fd()) != 0) sink_.Fail(errno);
    // Check returns quietly on success, so when only the sink has failed it is given a write error
    // to make it throw.
    if (sink_.error() || rv != EXR_ERR_SUCCESS) Check(rv == EXR_ERR_SUCCESS ? EXR_ERR_WRITE_IO : rv, "finishing the file");
    finished_ = true;
}

}  // namespace dcli::exr
