// An OpenEXR file written chunk by chunk through OpenEXR's C core: headers
// as OpenEXR's C++ library has them, each part's chunks packed and
// compressed on several threads (ZIP and ZIPS deflated by libdeflate at the
// part's zip level, the other compressions by the library's own routines)
// and written in the chunks' order, so that the bytes of the file are the
// same whatever the threads.
//
//     CoreWriter out(sink, "out.exr", headers);      // every part's header
//     out.WritePart(0, {{"R", ChannelSource::Floats(r, 4, 4 * width)}, ...}, {threads});
//     out.CopyPart(1, input.context(), 1);           // chunks as they are
//     out.Finish();
//
// Failures throw CoreError (cli/exr/core/error.h); the file is the caller's,
// which removes what was not finished (WriteThroughTemporary).
#pragma once

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/openexr.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/base/file_sink.h"
#include "cli/exr/core/tasks.h"

namespace dcli::exr {

// Where one channel's samples come from, over the part's data window, laid
// out as a ChannelTarget's (cli/exr/core/read.h): floats, converted to the
// channel's type as OpenEXR's C++ library converts them, or the samples as
// stored in the channel's own type.
struct ChannelSource {
    const float* floats = nullptr;
    size_t x_stride = 1, y_stride = 0;
    const char* stored = nullptr;

    static ChannelSource Floats(const float* first, size_t x_stride, size_t y_stride) {
        return {first, x_stride, y_stride, nullptr};
    }
    static ChannelSource Stored(const char* first) { return {nullptr, 0, 0, first}; }
};

class CoreWriter {
public:
    // Writes the headers into `sink` (an empty file), the file called
    // `name` in messages. Throws CoreError for a part the core cannot write
    // (deep, tiles of several levels, subsampled channels, decreasing line
    // order), or a header the library refuses.
    CoreWriter(FileSink& sink, const std::string& name, const std::vector<Imf::Header>& headers);
    ~CoreWriter();
    CoreWriter(const CoreWriter&) = delete;
    CoreWriter& operator=(const CoreWriter&) = delete;

    // The parts are written in order, each once, by one of these two.
    // Encodes part `part` from a source for every one of its channels:
    // compressed none, RLE, ZIPS, ZIP or PIZ (the lossy compressions stay
    // with the C++ library, whose rounding the output keeps).
    void WritePart(int part, const std::map<std::string, ChannelSource>& sources, const Threads& threads = {});
    // Copies the chunks of part `from_part` of `from` as they are: its
    // compression, data window, channels and tiles must be this part's.
    void CopyPart(int part, exr_const_context_t from, int from_part);
    // Completes the file: its offset tables, and (to_disk) waits until it
    // is on the disk. Throws CoreError when a part is missing or writing
    // failed (the disk full).
    void Finish(bool to_disk = true);

private:
    static int64_t Write(exr_const_context_t, void* sink, const void* buffer, uint64_t size, uint64_t offset,
                         exr_stream_error_func_ptr_t);
    // Checks that `part` is the next to write.
    void StartPart(int part);
    // Throws CoreError for a failure of the library's `doing` (or the disk's).
    void Check(exr_result_t code, const std::string& doing) const;
    // Lets the library go; the file stays as it is, for its owner.
    void Abandon() noexcept;

    std::string path_;
    FileSink& sink_;
    exr_context_t ctxt_ = nullptr;
    std::vector<int> zip_levels_;
    int parts_ = 0;
    int next_part_ = 0;
    bool finished_ = false;
};

}  // namespace dcli::exr
