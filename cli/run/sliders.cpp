/*
 * Turns the slider texts of the command line into parameter values, driven by one table whose rows
 * tie a slider to its option and to the field holding its text. AddSliderOptions has the parser
 * fill those fields; ParseSliders later reads them back. CheckSliderSyntax can run that parse
 * without a session, while ranges are checked only when ApplySliders passes the values to one.
 */
#include "cli/run/sliders.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/run/keyframes.h"

namespace dcli {
namespace {

constexpr SliderOption kSliderOptions[] = {
    {kFocalPlane, "--focal-plane", "focal plane",
     "Focal plane, in depth units (or --focus-at): V or FRAME:V,FRAME:V,...", &SliderOptions::focal_plane},
    {kMaxRadius, "--max-radius", "maximum radius",
     "Maximum blur radius in pixels at full size: V or keyframes (0: no blur)", &SliderOptions::max_radius},
    {kThickness, "--thickness", "thickness",
     "Focal plane thickness, in depth units: sharp within it of the focal plane, fully blurred beyond twice it; "
     "V or keyframes (0: every pixel fully blurred, the focal plane too)",
     &SliderOptions::thickness},
    {kBias, "--bias", "bias",
     "Focal bias, how the blur ramps up from sharp to full (50: linearly, 0: early, 100: late): V or keyframes",
     &SliderOptions::bias},
};

// What a slider is when not given, as its help says it.
std::string DefaultText(const SliderOption& o) {
    // Thickness has no fixed number to print, as it is worked out from a frame's depths. The 15%
    // and the twentieth repeat kShareInFocus and kShareOfDistance in thickness.cpp and must change
    // with them.
    if (o.slider == kThickness)
        return "the distance around the focal plane that holds the nearest 15% of the frame's depths, at least "
               "a twentieth of the focal plane's";
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(kv::kSliders[size_t(o.slider) - 1].default_value));
    return text;
}

constexpr bool InTheEffectsOrder() {
    // Equal lengths are established first, so the loop can index both tables with one counter.
    if (std::size(kSliderOptions) != std::size(kv::kSliders)) return false;
    for (size_t i = 0; i < std::size(kSliderOptions); ++i)
        if (kSliderOptions[i].slider != kv::kSliders[i].index) return false;
    return true;
}
static_assert(InTheEffectsOrder(), "one option for each of the effect's sliders, in its order");

// Every slider the user gave, parsed; the first bad one throws a usage Error.
std::vector<std::pair<const SliderOption*, kvhost::ParamValue>> ParseSliders(const SliderOptions& s) {
    // The pointers refer to the static table and stay valid. A slider not given adds no entry,
    // which leaves the effect's default in force.
    std::vector<std::pair<const SliderOption*, kvhost::ParamValue>> values;
    for (const SliderOption& o : kSliderOptions)
        if (s.*o.text) values.emplace_back(&o, ParseParamValue(o.name, *(s.*o.text)));
    return values;
}

}  // namespace

std::span<const SliderOption> SliderOptionTable() { return kSliderOptions; }

void AddSliderOptions(CLI::App* cmd, SliderOptions& s) {
    // The default and the range are the effect's own (effect/params.h).
    for (const SliderOption& o : kSliderOptions) {
        const kv::SliderSpec& spec = kv::kSliders[size_t(o.slider) - 1];
        char range[64];
        // Ten digits keep large limits readable: 1000000 prints whole, where plain %g gives 1e+06.
        std::snprintf(range, sizeof range, "%.10g to %.10g", double(spec.valid_min), double(spec.valid_max));
        // The option is bound to the field by reference, so `s` must outlive the command's
        // parsing.
        cmd->add_option(o.name, s.*o.text,
                        std::string(o.help) + " (default: " + DefaultText(o) + "; " + range + ")");
    }
}

void ApplySliders(Session& session, const SliderOptions& s) {
    // Parsing finishes before the loop starts, so a malformed last option leaves the session
    // untouched. A value out of range throws from SetSlider, after earlier sliders were set.
    for (const auto& [o, value] : ParseSliders(s)) session.SetSlider(o->slider, o->name, value);
}

void CheckSliderSyntax(const SliderOptions& s) { ParseSliders(s); }

}  // namespace dcli
