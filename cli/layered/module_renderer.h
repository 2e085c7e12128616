// Layers rendered through the effect on a kvhost::Host: the layer's colour
// and its depth channel handed to the host, the four sliders constant, one
// pre-render and smart render at scale 1 per layer.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/layered/depth_blur.h"
#include "cli/layered/layered.h"
#include "kvhost/kvhost.h"

namespace dcli::layered {

// A render the effect or the host refused: its code and the effect's message.
class RenderError : public std::runtime_error {
public:
    RenderError(int32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int32_t code() const { return code_; }

private:
    int32_t code_;
};

class ModuleRenderer {
public:
    // `host` has the module loaded, set up and its parameters declared, and
    // outlives the renderer; its sliders are set to `sliders` here.
    ModuleRenderer(kvhost::Host& host, const Sliders& sliders);

    // One picture (float or 8 bits) and its depth, width x height values
    // row-major: what the host renders of it. Both are only read, and let
    // go after the render. Throws RenderError.
    std::shared_ptr<kvhost::Image> Render(std::shared_ptr<const kvhost::Image> image,
                                          std::vector<float> depth);

    // The renderer RenderLayered calls for each layer.
    LayerRenderer Layers();

private:
    kvhost::Host& host_;
};

// A module loaded, set up and with its parameters declared; set down when it
// goes. Throws std::runtime_error when the module does not load or set up.
class LoadedEffect {
public:
    explicit LoadedEffect(const std::string& module_path);
    ~LoadedEffect();
    LoadedEffect(const LoadedEffect&) = delete;
    LoadedEffect& operator=(const LoadedEffect&) = delete;
    kvhost::Host& host() { return *host_; }

private:
    std::unique_ptr<kvhost::Host> host_;
};

}  // namespace dcli::layered
