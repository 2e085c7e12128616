/*
 * Runs the effect module on one picture and its depths at a time. LoadedEffect brings the module
 * up and takes it down; ModuleRenderer puts the sliders on the host once, for the renders that
 * follow, and Layers() wraps Render() as the callback the layered render takes. Failures leave as
 * exceptions.
 */
#include "cli/layered/module_renderer.h"

#include <utility>

#include "effect/params.h"

namespace dcli::layered {

ModuleRenderer::ModuleRenderer(kvhost::Host& host, const Sliders& sliders) : host_(host) {
    host_.SetParam(kv::ParamFocalPlane, double(sliders.focal_plane));
    host_.SetParam(kv::ParamMaxRadius, double(sliders.max_radius));
    host_.SetParam(kv::ParamThickness, double(sliders.thickness));
    host_.SetParam(kv::ParamFocalBias, double(sliders.focal_bias));
}

std::shared_ptr<kvhost::Image> ModuleRenderer::Render(std::shared_ptr<const kvhost::Image> image,
                                                      std::vector<float> depth) {
    if (!image) throw std::invalid_argument("no picture to render");
    kvhost::Layer layer;
    kvhost::Channel channel;
    channel.width = image->width();
    channel.height = image->height();
    // One depth a pixel, row-major: a 4 x 3 picture needs exactly 12 values.
    if (depth.size() != size_t(channel.width) * size_t(channel.height))
        throw std::invalid_argument("the depth does not cover the picture");
    channel.values = std::move(depth);
    layer.image = std::move(image);
    layer.channels.push_back(std::move(channel));

    kvhost::RenderRequest request;
    request.layer = &layer;
    host_.ClearOutRecord();
    kvhost::RenderResult result = host_.Render(request);
    if (const int32_t code = result.code()) {
        const std::string message = host_.Message();
        throw RenderError(code, "the effect failed with code " + std::to_string(code) +
                                    (message.empty() ? std::string() : ": " + message));
    }
    // Code 0 without a picture still throws, so the caller never gets null.
    if (!result.output) throw RenderError(0, "the host made no output");
    return std::move(result.output);
}

LayerRenderer ModuleRenderer::Layers() {
    // Holds this renderer by pointer, so it must outlive the function. The layer's x, y and slice
    // are dropped here: the caller reads its position before handing it over.
    return [this](LayerToRender layer) -> std::shared_ptr<const kvhost::Image> {
        return Render(std::move(layer.image), std::move(layer.depth));
    };
}

LoadedEffect::LoadedEffect(const std::string& module_path) {
    std::string error;
    host_ = kvhost::Host::Load(module_path, &error);
    if (!host_) throw std::runtime_error(module_path + ": " + error);
    if (const int32_t code = host_->GlobalSetup())
        throw std::runtime_error(module_path + ": set-up failed with code " + std::to_string(code));
    if (const int32_t code = host_->ParamsSetup()) {
        // The destructor does not run when the constructor throws, so the finished global set-up
        // is undone here.
        host_->GlobalSetdown();
        throw std::runtime_error(module_path + ": parameter set-up failed with code " +
                                 std::to_string(code));
    }
}

LoadedEffect::~LoadedEffect() { host_->GlobalSetdown(); }

}  // namespace dcli::layered
