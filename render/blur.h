// The depth-of-field blur: pyramid levels, the depth channel, the mapping from
// depth to pyramid level and weights, and the row kernels that mix two levels
// per pixel.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace kv {

// ---------------------------------------------------------------- pyramid

constexpr int32_t kMaxLevels = 15;

// Slot 0 is the input world, slots 1..count the levels; only those are read.
struct LevelArray {
    EffectWorld* world[kMaxLevels + 1];
};

// Makes the levels at successive halves of the output's size. On failure the
// levels already made stay counted in *count; the caller disposes them.
int32_t BuildLevels(InRecord* in, OutRecord* out, const EffectWorld* output, int32_t bits,
                    EffectWorld levels[kMaxLevels], int32_t* count);
// Fills level i + 1 from slot i with the host's scaled copy and smooths it
// with the host's level pass. The quality field is put back on every way out.
int32_t ReduceLevels(InRecord* in, OutRecord* out, const LevelArray& array, int32_t count);
// Disposes with the world suite the caller acquired before making the levels,
// so that levels once made can always be given back.
int32_t DisposeLevels(InRecord* in, const WorldSuite* suite, EffectWorld levels[kMaxLevels],
                      int32_t count);

// ---------------------------------------------------------------- mapping

// The 8-bit path's tables, indexed by the quantized blur amount q = 0..255.
// weight_this[q] + weight_next[q] is always 256; when level[q] is the last
// level the pair is not read.
struct LevelTables {
    uint8_t level[256];
    int16_t weight_this[256];
    int16_t weight_next[256];
};

// Schlick's bias: t / ((1/b - 2)(1 - t) + 1) for 0 < b < 1, t otherwise.
double BiasCurve(double b, double t);
// 0 within T of F, shaped by the bias up to 2T, 1 beyond (and for NaN).
double BlurAmount(float depth, double focal_plane, double thickness, double bias);
// The same quantized to 0..255 (truncated).
int32_t BlurAmount8(float depth, double focal_plane, double thickness, double bias);

// The blur amount's constants, worked out once per frame rather than per pixel.
struct AmountShape {
    double focal_plane;
    double thickness;
    double k;     // 1/b - 2, used when the bias is strictly between 0 and 1
    bool curved;  // 0 < b < 1
};
AmountShape MakeAmountShape(double focal_plane, double thickness, double bias);
double BlurAmount(const AmountShape& shape, float depth);
int32_t BlurAmount8(const AmountShape& shape, float depth);

// The render scale: the mean of the horizontal and vertical scale factors.
double RenderScale(const InRecord* in);
// Returns ErrHostService when the host offers no logarithm.
int32_t BuildLevelTables(const InRecord* in, float max_radius, int32_t count,
                         LevelTables* tables);

struct LevelWeights {
    int32_t level;  // 0..count
    float weight_this;
    float weight_next;
};

// Depth to level on the float path: what is worked out once per frame rather
// than per pixel.
struct FloatMapping {
    AmountShape shape;
    float radius_scale;  // the render scale times R, in single precision
    double ln2;
    HostLogFn log;
};
FloatMapping MakeFloatMapping(const InRecord* in, double focal_plane, double thickness,
                              double bias, float max_radius);
LevelWeights LevelForDepth(const FloatMapping& m, int32_t count, float depth);
LevelWeights LevelForDepth(const InRecord* in, double focal_plane, double thickness,
                           double bias, float max_radius, int32_t count, float depth);

// ---------------------------------------------------------------- depth channel

// found stays false when the layer has no depth (the info area then says so).
// A block checked out keeps the channel suite acquired in *held until
// ReleaseDepthChannel checks it in with that suite and releases it: giving
// the block back must not hang on acquiring the suite a second time.
int32_t AcquireDepthChannel(InRecord* in, OutRecord* out, uint8_t* found, ChannelInfo* info,
                            ChannelHandle* handle, ChannelBlock* block,
                            const ChannelSuite** held);
int32_t ReleaseDepthChannel(InRecord* in, OutRecord* out, const ChannelSuite* held,
                            ChannelHandle* handle, ChannelBlock* block);
int32_t ShowDepthMissing(InRecord* in, OutRecord* out);

// The two steps both the render and the click readout take with a channel
// suite they hold: find the input layer's depth channel, and check it out at
// the current time in its own data type. A missing function is ErrHostService.
int32_t FindDepthChannel(InRecord* in, const ChannelSuite* suite, uint8_t* found,
                         ChannelHandle* handle, ChannelInfo* info);
int32_t CheckoutDepthBlock(InRecord* in, const ChannelSuite* suite, ChannelHandle* handle,
                           const ChannelInfo& info, ChannelBlock* block);

// True when the block holds float depth values the kernels can read.
inline bool HoldsFloatDepth(const ChannelBlock& b) {
    return b.data_type == kDataFloat4 && b.first_value && b.dimension >= 1;
}
// The depth of block pixel (x, y): its first value. Rows lie row_bytes
// apart; a pixel's first value lies 4 x dimension bytes after the one before it.
inline const uint8_t* DepthValueAt(const ChannelBlock& b, int64_t x, int64_t y) {
    return static_cast<const uint8_t*>(b.first_value) + int64_t(b.row_bytes) * y +
           4 * int64_t(b.dimension) * x;
}

// ---------------------------------------------------------------- kernels

// What every row of one frame reads, filled once before the rows run and
// read-only while they run: the host hands the same context to every kernel
// call, on every thread.
struct RowContext {
    void* effect_ref;          // handed back to the samplers
    const LevelArray* levels;  // slot 0 the input, 1..level_count the levels
    int32_t level_count;
    int32_t row_length;        // pixels each kernel call writes
    double inv_width;          // 1 / the output's width: a column's centre to 0..1
    double inv_height;         // 1 / the output's height: a row's centre to 0..1
    ChannelBlock depth;        // the checked-out depth block
    // Depth to level and weights. The 8-bit path reads the amount's shape
    // here and its level and weights from the tables; the float path maps
    // every pixel's radius with the host's logarithm.
    FloatMapping mapping;       // 8-bit path: only mapping.shape
    const LevelTables* tables;  // 8-bit path only
    Sample8Fn sample8;          // 8-bit path
    SampleFFn sample_f;         // float path
};

// A position on a level of n pixels for the normalized coordinate t, in
// Fixed; pixel column x of a level the output's size maps to x + 1/65536.
Fixed FixedPos(int32_t n, double t);

// Render the whole row from (x, y) on; inputPixel is not read.
int32_t RowKernel8(void* context, int32_t x, int32_t y, Pixel8* in, Pixel8* out);
int32_t RowKernelF(void* context, int32_t x, int32_t y, PixelF* in, PixelF* out);

}  // namespace kv
