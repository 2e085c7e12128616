// Pre-render, smart render, and the front of the render routine.
#include <cstring>
#include <limits>

#include "effect/params.h"
#include "host/kvfx.h"
#include "render/render.h"

namespace kv {

int32_t SmartPreRender(InRecord* in, OutRecord* /*out*/, PreRenderArgs* args) {
    if (!args->input || !args->output || !args->callbacks || !args->callbacks->checkout_layer)
        return ErrHostService;
    // Whatever the host asks for, we need and make the whole layer at the
    // current render scale (single precision, truncated).
    Rect r{0, 0, 0, 0};
    r.right = TruncToInt32(float(in->scale_x_num) / float(in->scale_x_den) * float(in->width));
    r.bottom = TruncToInt32(float(in->scale_y_num) / float(in->scale_y_den) * float(in->height));

    LayerRequest request;
    std::memcpy(&request, &args->input->request, sizeof request);
    request.rect = r;
    request.field = 0;

    LayerCheckoutInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t err = args->callbacks->checkout_layer(in->effect_ref, 0, 0, &request, in->current_time,
                                                  in->time_step, in->time_scale, &info);
    PreRenderOutput* o = args->output;
    o->flags |= PreRenderFlagExtraPixels;
    o->result_rect = r;
    o->max_result_rect = r;
    if (err == ErrNone) o->solid = info.solid;
    return err;
}

namespace {

// A host value as a 32-bit float; beyond the float range it becomes an
// infinity (converting it as it stands would be undefined), NaN stays NaN.
float ToFloat(double v) {
    constexpr double kMax = 3.4028234663852886e38;
    if (v > kMax) return std::numeric_limits<float>::infinity();
    if (v < -kMax) return -std::numeric_limits<float>::infinity();
    return float(v);
}

}  // namespace

int32_t SmartRender(InRecord* in, OutRecord* out, SmartRenderArgs* args) {
    SmartRenderCallbacks* cb = args->callbacks;
    if (!cb || !cb->checkout_layer_pixels || !cb->checkout_output || !in->checkout_param ||
        !in->checkin_param)
        return ErrHostService;
    EffectWorld* input = nullptr;
    int32_t err = cb->checkout_layer_pixels(in->effect_ref, 0, &input);
    if (err) return err;
    EffectWorld* output = nullptr;
    err = cb->checkout_output(in->effect_ref, &output);
    if (err) return err;
    if (!output) return ErrHostService;

    float value[ParamCount] = {};
    for (int32_t i = ParamFocalPlane; i <= ParamFocalBias; ++i) {
        ParamRecord rec;
        std::memset(&rec, 0, sizeof rec);
        err = in->checkout_param(in->effect_ref, i, in->current_time, in->time_step,
                                 in->time_scale, &rec);
        if (err) return err;
        value[i] = ToFloat(rec.value);
        err = in->checkin_param(in->effect_ref, &rec);
        if (err) return err;
    }
    const DefocusParams params{value[ParamFocalPlane], value[ParamMaxRadius],
                               value[ParamThickness], BiasFromFocalBias(value[ParamFocalBias])};
    return RenderDefocus(in, out, input, params, output);
}

int32_t RenderDefocus(InRecord* in, OutRecord* out, EffectWorld* input,
                      const DefocusParams& params, EffectWorld* output) {
    if (!in->utils->fill || !in->utils->copy) return ErrHostService;
    if (!input) {
        Rect all{0, 0, output->width, output->height};
        return in->utils->fill(in->effect_ref, nullptr, &all, output);
    }
    int32_t bits = 0;
    int32_t err = KVFX_GetEffectWorldRGBDepth(in, out, output, &bits);
    if (err) return err;
    if (!(params.max_radius > 0.f)) return CopyThrough(in, out, input, output);  // NaN too
    return BlurPass(in, out, input, params, output, bits);
}

int32_t CopyThrough(InRecord* in, OutRecord* /*out*/, EffectWorld* input, EffectWorld* output) {
    Rect all{0, 0, output->width, output->height};
    int32_t err = in->utils->fill(in->effect_ref, nullptr, &all, output);
    if (err) return err;
    Rect src{0, 0, input->width, input->height};
    // The host may place the input anywhere: an origin near the edge of the
    // int32 range must not overflow the rectangle's far side.
    Rect dst{input->origin_x, input->origin_y,
             TruncToInt32(double(input->origin_x) + double(input->width)),
             TruncToInt32(double(input->origin_y) + double(input->height))};
    return in->utils->copy(in->effect_ref, input, output, &src, &dst);
}

}  // namespace kv
