// The render protocol: pre-render, then smart render of one frame, with the
// layer checkout and the input and output worlds the effect takes
// (render_protocol.cpp).
#pragma once

#include <memory>

#include "kvhost/kvhost.h"

namespace kvhost {

struct HostState;

// Valid while a render runs; cleared after it.
struct RenderState {
    const RenderRequest* request = nullptr;
    std::shared_ptr<Image> input_image;  // the layer at the render scale
    kv::EffectWorld input_world{};
    std::shared_ptr<Image> output_image;
    kv::EffectWorld output_world{};
    kv::LayerRequest last_layer_request{};  // as the layer checkout received it (kept)
};

RenderResult RunRender(HostState& h, const RenderRequest& request);

// The output world's bytes before the effect renders: anything a host may
// have left there. A pixel the effect leaves alone keeps this pattern.
constexpr uint8_t kOutputSentinel = 0xA5;

}  // namespace kvhost
