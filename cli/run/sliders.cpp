/*
 * Ties the command line's slider options to the effect's parameters through one constant table.
 * AddSliderOptions registers each row with the parser, which fills the SliderOptions texts;
 * CheckSliderSyntax then parses them without a session, and ApplySliders parses them again and
 * sets them on one.
 */
#include "cli/run/sliders.h"

#include <utility>
#include <vector>

#include "cli/run/keyframes.h"

namespace dcli {
namespace {

// Each row holds a pointer to the SliderOptions member for its text, so the functions below loop
// over rows and need no case per slider.
constexpr SliderOption kSliderOptions[] = {
    {kFocalPlane, "--focal-plane", "Focal Plane, in depth units: V or FRAME:V,FRAME:V,...",
     &SliderOptions::focal_plane},
    {kMaxRadius, "--max-radius", "Maximum blur radius in pixels at full size: V or keyframes",
     &SliderOptions::max_radius},
    {kThickness, "--thickness", "Focal plane thickness, in depth units: V or keyframes",
     &SliderOptions::thickness},
    {kBias, "--bias", "Focal bias 0..100 (50: a linear ramp): V or keyframes", &SliderOptions::bias},
};

// Evaluated at compile time: adding, dropping or reordering a slider on one side only stops the
// build.
constexpr bool InTheEffectsOrder() {
    if (std::size(kSliderOptions) != std::size(kv::kSliders)) return false;
    for (size_t i = 0; i < std::size(kSliderOptions); ++i)
        if (kSliderOptions[i].slider != kv::kSliders[i].index) return false;
    return true;
}
static_assert(InTheEffectsOrder(), "one option for each of the effect's sliders, in its order");

// Every slider the user gave, parsed; the first bad one throws a usage Error.
std::vector<std::pair<const SliderOption*, kvhost::ParamValue>> ParseSliders(const SliderOptions& s) {
    std::vector<std::pair<const SliderOption*, kvhost::ParamValue>> values;
    // Sliders not given are skipped. The stored row pointers stay valid because the table is
    // static.
    for (const SliderOption& o : kSliderOptions)
        if (s.*o.text) values.emplace_back(&o, ParseParamValue(o.name, *(s.*o.text)));
    return values;
}

}  // namespace

std::span<const SliderOption> SliderOptionTable() { return kSliderOptions; }

void AddSliderOptions(CLI::App* cmd, SliderOptions& s) {
    // The parser keeps references to these members, so s must outlive the parsing.
    for (const SliderOption& o : kSliderOptions) cmd->add_option(o.name, s.*o.text, o.help);
}

void ApplySliders(Session& session, const SliderOptions& s) {
    for (const auto& [o, value] : ParseSliders(s)) session.SetSlider(o->slider, o->name, value);
}

void CheckSliderSyntax(const SliderOptions& s) { ParseSliders(s); }

}  // namespace dcli
