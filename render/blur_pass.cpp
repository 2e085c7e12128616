// The blur pass: pyramid, depth channel, tables, samplers and rows, and the
// clean-up that gives every level, channel and suite back whichever way the
// pass ends. The first failure decides the code.
#include <algorithm>

#include "host/kvfx.h"
#include "render/blur.h"
#include "render/render.h"

namespace kv {
namespace {

constexpr const char* kNo16Bit =
    "Depth blur works on 8-bit and 32-bit float images only; this image has 16 bits per "
    "channel.";

// The sampler's SampleAt, copied out of its suite; the suite goes back at once.
template <typename Suite, typename Fn>
int32_t TakeSampler(InRecord* in, OutRecord* out, const char* name, Fn* fn) {
    const Suite* suite = nullptr;
    int32_t err = KVFX_AcquireSuiteAs(in, out, name, kSuiteVersion1, &suite);
    if (err) return err;
    *fn = suite->sample_at;
    err = KVFX_ReleaseSuite(in, out, name, kSuiteVersion1, nullptr);
    if (err == ErrNone && !*fn) err = ErrHostService;
    return err;
}

template <typename Suite, typename Kernel>
int32_t IterateRows(InRecord* in, OutRecord* out, const char* name, EffectWorld* input,
                    const Rect& area, int32_t rows, RowContext* context, Kernel kernel,
                    EffectWorld* output) {
    const Suite* suite = nullptr;
    int32_t err = KVFX_AcquireSuiteAs(in, out, name, kSuiteVersion1, &suite);
    if (err) return err;
    err = suite->iterate_area
              ? suite->iterate_area(in, 0, rows, input, &area, context, kernel, output)
              : ErrHostService;
    KeepFirst(err, KVFX_ReleaseSuite(in, out, name, kSuiteVersion1, nullptr));
    return err;
}

// Levels filled, tables built, context filled, rows run.
int32_t RenderRows(InRecord* in, OutRecord* out, EffectWorld* input, const DefocusParams& p,
                   EffectWorld* output, int32_t bits, EffectWorld levels[kMaxLevels],
                   int32_t count, const ChannelBlock& block) {
    LevelArray array{};
    array.world[0] = input;
    for (int32_t k = 0; k < count; ++k) array.world[k + 1] = &levels[k];
    int32_t err = ReduceLevels(in, out, array, count);
    if (err) return err;
    if (!in->utils->log) return ErrHostService;

    LevelTables tables;
    if (bits != 32) {
        err = BuildLevelTables(in, p.max_radius, count, &tables);
        if (err) return err;
    }

    // The rows cover the output's extent, never more than the world holds.
    const Rect& e = output->extent;
    const Rect rows{std::max(e.left, 0), std::max(e.top, 0), std::min(e.right, output->width),
                    std::min(e.bottom, output->height)};

    // Everything the rows read, worked out once for the frame.
    RowContext c{};
    c.effect_ref = in->effect_ref;
    c.levels = &array;
    c.level_count = count;
    c.row_length = rows.right - rows.left;
    c.inv_width = output->width > 0 ? 1.0 / double(output->width) : 0.0;
    c.inv_height = output->height > 0 ? 1.0 / double(output->height) : 0.0;
    c.depth = block;
    if (bits == 32) {
        c.mapping = MakeFloatMapping(in, p.focal_plane, p.thickness, p.bias, p.max_radius);
    } else {
        c.mapping.shape = MakeAmountShape(p.focal_plane, p.thickness, p.bias);
        c.tables = &tables;
    }

    err = bits == 32 ? TakeSampler<SamplingFloatSuite>(in, out, kSamplingFloatSuite, &c.sample_f)
                     : TakeSampler<Sampling8Suite>(in, out, kSampling8Suite, &c.sample8);
    if (err) return err;
    if (rows.right <= rows.left || rows.bottom <= rows.top) return ErrNone;

    // One pixel wide: the host calls the kernel once per row.
    const Rect area{rows.left, rows.top, rows.left + 1, rows.bottom};
    const int32_t height = rows.bottom - rows.top;
    if (bits == 32)
        return IterateRows<IterateFloatSuite>(in, out, kIterateFloatSuite, input, area, height,
                                              &c, RowKernelF, output);
    return IterateRows<Iterate8Suite>(in, out, kIterate8Suite, input, area, height, &c,
                                      RowKernel8, output);
}

}  // namespace

namespace {

int32_t BlurWithWorlds(InRecord* in, OutRecord* out, const WorldSuite* worlds,
                       EffectWorld* input, const DefocusParams& params, EffectWorld* output,
                       int32_t bits) {
    EffectWorld levels[kMaxLevels];
    int32_t count = 0;
    int32_t err = BuildLevels(in, out, output, bits, levels, &count);
    if (err) {
        DisposeLevels(in, worlds, levels, count);
        return err;
    }

    uint8_t found = 0;
    ChannelInfo info;
    ChannelHandle handle;
    ChannelBlock block;
    const ChannelSuite* channels = nullptr;
    err = AcquireDepthChannel(in, out, &found, &info, &handle, &block, &channels);
    if (err == ErrNone) {
        if (!found) {
            // The info area already says the depth is missing.
            err = CopyThrough(in, out, input, output);
        } else {
            err = RenderRows(in, out, input, params, output, bits, levels, count, block);
            KeepFirst(err, ReleaseDepthChannel(in, out, channels, &handle, &block));
        }
    }
    KeepFirst(err, DisposeLevels(in, worlds, levels, count));
    return err;
}

}  // namespace

int32_t BlurPass(InRecord* in, OutRecord* out, EffectWorld* input, const DefocusParams& params,
                 EffectWorld* output, int32_t bits) {
    // The 8-bit kernel would write 8-bit pixels into 16-bit rows.
    if (bits != 8 && bits != 32) {
        ReportFailure(out, in, kNo16Bit);
        return ErrHostService;
    }
    // The world suite is held for the whole pass, so that every level made
    // can be disposed on every way out.
    const WorldSuite* worlds = nullptr;
    int32_t err = KVFX_AcquireSuiteAs(in, out, kWorldSuite, kWorldSuiteVersion, &worlds);
    if (err) return err;
    err = BlurWithWorlds(in, out, worlds, input, params, output, bits);
    KeepFirst(err, KVFX_ReleaseSuite(in, out, kWorldSuite, kWorldSuiteVersion, nullptr));
    return err;
}

}  // namespace kv
