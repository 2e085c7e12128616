// The blur pass. (Pass-through until the pyramid blur is in.)
#include "render/render.h"

namespace kv {

int32_t BlurPass(InRecord* in, OutRecord* out, EffectWorld* input, float, float, float, float,
                 EffectWorld* output, int32_t) {
    return CopyThrough(in, out, input, output);
}

}  // namespace kv
