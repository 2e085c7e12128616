// Rendering: the smart render protocol, the pass-through and the blur pass.
#pragma once

#include "host/host.h"

namespace kv {

int32_t SmartPreRender(InRecord* in, OutRecord* out, PreRenderArgs* args);
int32_t SmartRender(InRecord* in, OutRecord* out, SmartRenderArgs* args);

// The bias curve's parameter from the Focal Bias slider (0..100 gives 0.8..0.2).
float BiasFromFocalBias(float focal_bias);

// F, R, T and b as smart render read them once per frame: the slider values
// as 32-bit floats, the Focal Bias slider already turned into b.
struct DefocusParams {
    float focal_plane;
    float max_radius;
    float thickness;
    float bias;
};

int32_t RenderDefocus(InRecord* in, OutRecord* out, EffectWorld* input,
                      const DefocusParams& params, EffectWorld* output);

// The input placed at its origin on a cleared output.
int32_t CopyThrough(InRecord* in, OutRecord* out, EffectWorld* input, EffectWorld* output);

// The blur path of RenderDefocus: a radius above 0, bits known.
int32_t BlurPass(InRecord* in, OutRecord* out, EffectWorld* input, const DefocusParams& params,
                 EffectWorld* output, int32_t bits);

}  // namespace kv
