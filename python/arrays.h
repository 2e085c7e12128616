// Arrays as the Python module takes and gives them, without Python: where
// a frame's samples lie and what they are, checked before anything is
// allocated, and the one copy each way between them and the host's
// pictures (the host's ARGB image, its depth channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvhost/image.h"
#include "kvhost/kvhost.h"

namespace dpy {

// The sample types the module takes.
enum class Sample { U8, U16, F16, F32, F64 };
const char* SampleName(Sample s);  // numpy's name: "uint8", "float32", ...
size_t SampleBytes(Sample s);

// An array as numpy describes it: the first sample's address, the length of
// each axis and the bytes from one index to the next on it (any sign).
struct Strided {
    const uint8_t* data = nullptr;
    std::optional<Sample> sample;  // empty: a type the module does not take
    std::string type_name;         // numpy's name of it, for messages
    std::vector<int64_t> shape, strides;
};

// Frames of samples: n frames of h rows of w pixels of c channels (c is 1
// for depth), each step in bytes. One frame has n = 1.
struct Frames {
    const uint8_t* data = nullptr;
    Sample sample = Sample::F32;
    int64_t n = 1, h = 0, w = 0, c = 1;
    int64_t sn = 0, sy = 0, sx = 0, sc = 0;
    const uint8_t* At(int64_t frame, int64_t y, int64_t x) const { return data + frame * sn + y * sy + x * sx; }
};

// The colour of a frame (HxWx3 or HxWx4) or a batch (NxHxWx3 or NxHxWx4) in
// uint8, uint16, float16 or float32; a usage Error naming "image" otherwise.
Frames ImageFrames(const Strided& image, bool batch);
// A depth, a frame's HxW (a batch's NxHxW, either with a last axis of
// one) in float16, float32 or float64; a usage Error naming "depth"
// otherwise.
Frames DepthFrames(const Strided& depth, bool batch);
// The same, of the image's frames and size.
Frames DepthFrames(const Strided& depth, const Frames& image, bool batch);

// What rendering one frame of `f` at `bits` takes in memory, and the
// refusal of a frame that takes more than the memory limit allows.
uint64_t FrameBytes(const Frames& f, int bits);
void CheckMemory(const Frames& f, int bits);

// Frame `i` of `f` as the host's picture at `bits` (8 or 32), a 3-channel
// one opaque: the one copy in. Integers scale to 0..1 as the command reads
// them, floats to 8 bits as it quantises them. Float samples that are not
// finite are counted into *nonfinite and, unless `keep`, set to 0. Rows on
// `threads` (0: the calling thread's share).
std::shared_ptr<kvhost::Image> HostImage(const Frames& f, int64_t i, int bits, bool keep, size_t* nonfinite,
                                         int threads);

// Frame `i` of `d` as the host's depth channel for the plain render:
// float32 rows that lie one after another are handed to the host where
// they lie (`Channel::view`), any other layout is copied.
kvhost::Channel DepthChannel(const Frames& d, int64_t i, int threads);
// The same as plain values, depths at or beyond 1e10 (a renderer's
// background) made infinitely far as the command reads them: a picture of
// the command's, for the layered render and the readout.
std::vector<float> DepthValues(const Frames& d, int64_t i, int threads);

// Where a frame is written: h x w pixels of c (3 or 4) channels.
struct Target {
    uint8_t* data = nullptr;
    Sample sample = Sample::F32;
    int64_t h = 0, w = 0, c = 4;
    int64_t sy = 0, sx = 0, sc = 0;
};
// A C-ordered target of h x w x c samples at `data`.
Target Packed(uint8_t* data, Sample sample, int64_t h, int64_t w, int64_t c);

// What a render's rows become: written into `target` (converted to its
// type: 8-bit pictures as the command's writers widen them, floats as they
// narrow them; the one copy out), or without one the host's picture made
// RGBA where it lies, for an array over it (a 3-channel array reads R, G, B
// where they lie and needs nothing). Each row is done as the effect
// finishes it (kvhost::RenderRequest::output_row_done), while it is still
// in the rendering thread's cache; Finish does the rows made otherwise.
class RowsOut {
public:
    RowsOut(int64_t height, int bits, std::optional<Target> target);
    void operator()(int y, uint8_t* row, int width);
    void Finish(kvhost::Image& rendered, int threads);

private:
    std::vector<uint8_t> done_;  // by row
    int bits_;
    std::optional<Target> target_;
};

}  // namespace dpy
