// A flat part of an OpenEXR file decoded chunk by chunk through OpenEXR's C
// core: ZIP and ZIPS chunks inflated by libdeflate, the other compressions
// by the library's own routines, the chunks spread over threads; each
// channel's samples written where the caller says, as floats or as stored.
//
//     CoreFile file(path);
//     ReadPart(file.context(), part, {{"R", ChannelTarget::Floats(r, 4, 4 * width)},
//                                     {"Z", ChannelTarget::Stored(z_bytes)}}, {threads});
//
// Which parts come here is the table at the head of cli/exr/exr.h; a part
// the core cannot decode is refused. Failures throw CoreError
// (cli/exr/core/error.h).
#pragma once

#include <OpenEXR/openexr.h>

#include <cstddef>
#include <map>
#include <string>

#include "cli/exr/core/tasks.h"

namespace dcli::exr {

// A file open for reading through the core, its messages kept off the
// standard error. Reading chunks from several threads at once is safe.
class CoreFile {
public:
    // Throws CoreError for a file that cannot be opened or whose headers
    // are not an OpenEXR file's.
    explicit CoreFile(const std::string& path);
    ~CoreFile();
    CoreFile(const CoreFile&) = delete;
    CoreFile& operator=(const CoreFile&) = delete;

    exr_const_context_t context() const { return ctxt_; }
    const std::string& path() const { return path_; }
    int parts() const;

private:
    exr_context_t ctxt_ = nullptr;
    std::string path_;
};

// Where one channel's samples go, over the part's data window (sample x of
// row y counted from its corner):
//  - as floats, at floats[y * y_stride + x * x_stride] (strides in floats),
//    converted as OpenEXR's C++ library converts them;
//  - as stored, at stored[(y * width + x) * bytes]: the samples in their own
//    type (2 bytes a half, 4 a float or whole number), this machine's byte
//    order, rows one after another with nothing between.
struct ChannelTarget {
    float* floats = nullptr;
    size_t x_stride = 1, y_stride = 0;
    char* stored = nullptr;

    static ChannelTarget Floats(float* first, size_t x_stride, size_t y_stride) {
        return {first, x_stride, y_stride, nullptr};
    }
    static ChannelTarget Stored(char* first) { return {nullptr, 0, 0, first}; }
};

// Decodes every chunk of the part into `targets` (channels not named there
// are decoded and dropped). The file may be any context open for reading
// (a CoreFile's keeps the library's messages quiet). Throws CoreError for a
// part it cannot decode (deep, subsampled channels, DWAA or DWAB: this
// OpenEXR's core has no decoder for them; a tiled part is read at its
// full-size level), a channel that is not there, or a chunk that cannot be
// read or decoded (the chunks before and after it may be written
// to the targets, or not).
void ReadPart(exr_const_context_t file, int part, const std::map<std::string, ChannelTarget>& targets,
              const Threads& threads = {});

}  // namespace dcli::exr
