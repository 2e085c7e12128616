// The render protocol: the layer at the render scale, pre-render with its
// layer checkout, an output world the size the effect declared, smart render
// with the input and output checkouts, and everything given back after.
#include "kvhost/render_protocol.h"

#include <algorithm>
#include <cstring>

#include "kvhost/host_state.h"
#include "kvhost/resample.h"

namespace kvhost {
namespace {

int32_t CheckoutLayer(void* ref, int32_t layer, int32_t id, const kv::LayerRequest* request,
                      int32_t /*time*/, int32_t /*step*/, uint32_t /*scale*/,
                      kv::LayerCheckoutInfo* info) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutLayer")) return err;
    if (layer != 0 || id != 0 || !request || !info) return kv::ErrHostService;
    h.ledger.Open("layer");
    h.render.last_layer_request = *request;
    std::memset(info, 0, sizeof *info);
    // Solid: the scaled input is fully opaque.
    const Image* img = h.render.input_image.get();
    const bool solid = img && img->Opaque();
    info->solid = solid ? 1 : 0;
    return 0;
}

int32_t CheckoutLayerPixels(void* ref, int32_t id, kv::EffectWorld** world) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutLayerPixels")) return err;
    if (!world || id != 0) return kv::ErrHostService;
    const RenderRequest* r = h.render.request;
    *world = (r && !r->withhold_input) ? &h.render.input_world : nullptr;
    return 0;
}

int32_t CheckoutOutput(void* ref, kv::EffectWorld** world) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutOutput")) return err;
    if (!world) return kv::ErrHostService;
    *world = &h.render.output_world;
    return 0;
}

}  // namespace

RenderResult RunRender(HostState& h, const RenderRequest& req) {
    RenderResult result;
    if (!req.layer || !req.layer->image) {
        result.pre_render_code = kv::ErrHostService;
        return result;
    }
    RenderState& rs = h.render;
    kv::InRecord& in = h.in;
    const Image& full = *req.layer->image;
    const int w = ScaledLength(full.width(), req.scale.x_num, req.scale.x_den);
    const int hgt = ScaledLength(full.height(), req.scale.y_num, req.scale.y_den);
    if (w == full.width() && hgt == full.height())
        rs.input_image = std::const_pointer_cast<Image>(req.layer->image);  // never written
    else
        rs.input_image = ScaleImage(full, w, hgt, h.rows.Now());
    rs.input_image->Bind(&rs.input_world, req.layer->origin_x, req.layer->origin_y);

    in.width = full.width();
    in.height = full.height();
    in.scale_x_num = req.scale.x_num;
    in.scale_x_den = req.scale.x_den;
    in.scale_y_num = req.scale.y_num;
    in.scale_y_den = req.scale.y_den;
    in.current_time = req.time.time;
    in.time_step = req.time.step;
    in.time_scale = req.time.scale;
    rs.request = &req;

    const int64_t layers_before = h.ledger.Opened("layer");
    kv::PreRenderInput pin{};
    pin.request.rect = {0, 0, w, hgt};
    kv::PreRenderOutput pout{};
    kv::PreRenderCallbacks pcb{};
    pcb.checkout_layer = CheckoutLayer;
    kv::PreRenderArgs pargs{&pin, &pout, &pcb};
    result.pre_render_code = h.Call(kv::CmdSmartPreRender, &pargs);
    result.pre_render = pout;
    result.requested = rs.last_layer_request;

    if (result.pre_render_code == 0) {
        const kv::Rect& r = pout.result_rect;
        // The output is what the effect declared within the frame the host
        // asked for: a declared rectangle cannot make the host allocate more.
        const int ow = int(std::clamp<int64_t>(int64_t(r.right) - r.left, 0, w));
        const int oh = int(std::clamp<int64_t>(int64_t(r.bottom) - r.top, 0, hgt));
        const int bits = req.output_bits ? req.output_bits : full.bits();
        // Filled with the sentinel once the effect first looks at pixels, in
        // the same loop as its pyramid (deferred.h).
        rs.output_image = std::make_shared<Image>(ow, oh, bits, Image::Unfilled{});
        h.deferred.Fill(rs.output_image.get(), kOutputSentinel);
        rs.output_image->Bind(&rs.output_world);
        if (req.output_format) SetWorldFormat(&rs.output_world, *req.output_format);

        kv::SmartRenderCallbacks scb{};
        scb.checkout_layer_pixels = CheckoutLayerPixels;
        scb.checkout_output = CheckoutOutput;
        kv::SmartRenderArgs sargs{nullptr, &scb};
        result.render_code = h.Call(kv::CmdSmartRender, &sargs);
        result.output = rs.output_image;
    }
    // The host gives back what the effect checked out of the layer.
    for (int64_t n = h.ledger.Opened("layer") - layers_before; n > 0; --n) h.ledger.Close("layer");
    rs.request = nullptr;
    rs.output_image.reset();
    rs.input_image.reset();
    std::memset(&rs.input_world, 0, sizeof rs.input_world);
    std::memset(&rs.output_world, 0, sizeof rs.output_world);
    return result;
}

}  // namespace kvhost
