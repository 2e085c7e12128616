// The effect's four sliders on the command line: one table, in the effect's
// own order (effect/params.h), that every subcommand takes its slider
// options from. Ranges are not written here: they are what the effect
// declares to the host (Session::SetSlider checks them).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <span>
#include <string>

#include "cli/run/session.h"

namespace dcli {

// The four sliders as the user typed them: a number or FRAME:V keyframes;
// unset when not given (an empty text is given, and wrong).
struct SliderOptions {
    std::optional<std::string> focal_plane, max_radius, thickness, bias;
};

struct SliderOption {
    Slider slider;     // the effect's parameter index
    const char* name;  // the option, "--focal-plane"
    const char* words;  // what it is, in the command's words: "maximum radius"
    const char* help;
    std::optional<std::string> SliderOptions::*text;  // where its text goes
};

// Every slider, in the effect's order: entry i is parameter i + 1.
std::span<const SliderOption> SliderOptionTable();

void AddSliderOptions(CLI::App* cmd, SliderOptions& s);
// A bad value is a usage error before anything is loaded.
void CheckSliderSyntax(const SliderOptions& s);
// Parses every slider first, then hands them to the effect.
void ApplySliders(Session& session, const SliderOptions& s);

}  // namespace dcli
