// The lens renderer's options as `render` takes them (--lens and the
// camera, the CoC, the aperture, bloom): added by AddRenderArgs, written
// back into a render command line by RenderArgv, parsed once a run into
// what the renderer takes. The lens is the command's own renderer, not the
// effect: with --lens the effect's sliders other than --max-radius have no
// part.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/lens/aperture.h"
#include "cli/lens/aperture_image.h"
#include "kvhost/kvhost.h"

namespace dcli {

// As typed; unset when not given.
struct LensArgs {
    bool on = false;                             // --lens
    std::optional<std::string> fstop;            // --fstop: V or keyframes
    std::optional<std::string> focal_length;     // --focal-length MM: V or keyframes
    std::optional<std::string> focus_distance;   // --focus-distance D (the depth's unit): V or keyframes
    std::optional<std::string> sensor_width;     // --sensor-width MM
    std::string depth_unit;                      // --depth-unit; "" : metres
    std::string coc_map;                         // --coc-map FILE (or a sequence)
    std::string coc_channel;                     // --coc-channel NAME: a channel of the input
    bool coc_normalized = false;                 // --coc-normalized: the map holds 0..1 of --max-radius
    std::string aperture;                        // --aperture SHAPE; "" : a disc
    std::string squeeze;                         // --squeeze RATIO; "" : 1
    std::string bloom;                           // --bloom THRESHOLD,GAIN; "" : none
    bool any_but_on() const;                     // some lens option is given
};

void AddLensArgs(CLI::App* cmd, LensArgs& args);
// Each option that differs from its default, as "--name=value" words.
void AppendLensArgv(std::vector<std::string>& argv, const LensArgs& args);
// The files it names, made absolute (WithAbsolutePaths).
void MakeLensPathsAbsolute(LensArgs& args);

// Light above a threshold multiplied, for a display-referred plate whose
// highlights were clipped: a creative control, not a lens's.
struct Bloom {
    double threshold = 1.0, gain = 0.0;
};

// What the renderer takes from the options, checked: every bad value a
// usage error naming its option.
struct LensSettings {
    kvhost::ParamValue fstop, focal_length, focus_distance;  // keys empty: not given
    std::optional<double> sensor_width_mm;
    double metres_per_unit = 1.0;
    std::string unit_name = "m";
    std::string coc_map, coc_channel;  // as given (a map's name may be a frame pattern)
    bool coc_normalized = false;
    std::shared_ptr<const lens::Aperture> aperture;             // the shape
    std::shared_ptr<const lens::ImageAperture> image_aperture;  // or an image; null when a shape
    std::string aperture_text;                                  // as said in -v
    std::optional<Bloom> bloom;
};
LensSettings ParseLensArgs(const LensArgs& args);

// The metres in one of a depth's units ("m", "cm", "mm", "km", "in", "ft");
// 0 for a name that is none of them.
double MetresPerUnit(const std::string& unit);

}  // namespace dcli
