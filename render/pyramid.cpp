// The image pyramid: successively halved copies of the input, filled by the
// host's resampling services and given back before the render returns.
#include "host/kvfx.h"
#include "render/blur.h"

namespace kv {

int32_t BuildLevels(InRecord* in, OutRecord* out, const EffectWorld* output, int32_t bits,
                    EffectWorld levels[kMaxLevels], int32_t* count) {
    *count = 0;
    double w = double(output->width);
    double h = double(output->height);
    while (*count < kMaxLevels) {
        w *= 0.5;
        h *= 0.5;
        if (!(w > 2.0 && h > 2.0)) break;
        int32_t err = KVFX_NewWorldRGBDepth(in, out, TruncToInt32(w), TruncToInt32(h), bits, 0,
                                            &levels[*count]);
        if (err) return err;
        ++*count;
    }
    return ErrNone;
}

namespace {

// Looks a callback up; a host that answers 0 with no function has failed too.
int32_t LookUp(InRecord* in, int32_t id, void** fn) {
    *fn = nullptr;
    int32_t err = in->utils->get_callback(in->effect_ref, 1, 1, id, fn);
    if (err == ErrNone && !*fn) err = ErrHostService;
    return err;
}

int32_t ReduceWith(InRecord* in, OutRecord* out, const LevelArray& array, int32_t count) {
    if (!in->utils || !in->utils->get_callback) return ErrHostService;
    void* copy_fn = nullptr;
    void* pass_fn = nullptr;
    // Each look-up is checked on its own: a failure of the first must not be
    // hidden by a success of the second.
    int32_t err = LookUp(in, kCallbackScaledCopy, &copy_fn);
    if (err) return err;
    err = LookUp(in, kCallbackLevelPass, &pass_fn);
    if (err) return err;
    const auto scaled_copy = reinterpret_cast<HostScaledCopyFn>(copy_fn);
    const auto level_pass = reinterpret_cast<HostLevelPassFn>(pass_fn);

    // The callbacks run at quality 1, the host's high quality.
    in->quality = 1;
    // The level pass's arguments as the host defines the call: the amount
    // (a 64-bit float, 1.0: the whole pass), three reserved 32-bit zeros and
    // the mode, 111: the 1-2-1 smoothing of a pyramid level, in place.
    constexpr double kLevelPassAmount = 1.0;
    static const int32_t kLevelPassReserved[3] = {0, 0, 0};
    constexpr int32_t kLevelPassMode = 111;
    for (int32_t i = 0; i < count && err == ErrNone; ++i) {
        // No rectangles: the whole of slot i fills the whole of level i + 1.
        err = scaled_copy(in->effect_ref, array.world[i], array.world[i + 1], nullptr, nullptr);
        if (err == ErrNone)
            err = level_pass(in, out, kLevelPassAmount, kLevelPassReserved, kLevelPassMode,
                             array.world[i + 1]);
    }
    return err;
}

}  // namespace

int32_t ReduceLevels(InRecord* in, OutRecord* out, const LevelArray& array, int32_t count) {
    const int32_t quality = in->quality;
    const int32_t err = ReduceWith(in, out, array, count);
    in->quality = quality;
    return err;
}

int32_t DisposeLevels(InRecord* in, const WorldSuite* worlds, EffectWorld levels[kMaxLevels],
                      int32_t count) {
    if (count > 0 && !worlds->dispose_world) return ErrHostService;
    int32_t err = ErrNone;
    for (int32_t i = 0; i < count; ++i)
        KeepFirst(err, worlds->dispose_world(in->effect_ref, &levels[i]));
    return err;
}

}  // namespace kv
