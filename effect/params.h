// The effect's parameters: one table of the four sliders the host shows.
#pragma once

#include "effect/strings.h"

namespace kv {

enum ParamIndex : int32_t {
    ParamInput = 0,  // the input layer, the host's own
    ParamFocalPlane = 1,
    ParamMaxRadius = 2,
    ParamThickness = 3,
    ParamFocalBias = 4,
    ParamCount = 5,
};

struct SliderSpec {
    ParamIndex index;
    StringIndex name;
    float valid_min, valid_max;
    float slider_min, slider_max;
    float default_value;
    int16_t precision;
};

inline constexpr SliderSpec kSliders[] = {
    {ParamFocalPlane, StrFocalPlane, -10000000.f, 10000000.f, -10000.f, 10000.f, 0.f, 2},
    {ParamMaxRadius, StrMaxRadius, 0.f, 1000.f, 0.f, 100.f, 0.f, 2},
    {ParamThickness, StrThickness, 0.f, 10000.f, 0.f, 1000.f, 0.f, 2},
    {ParamFocalBias, StrFocalBias, 0.f, 100.f, 0.f, 100.f, 50.f, 2},
};

// Clicks in the composition window and the layer window.
constexpr int32_t kEventMaskCompAndLayer = 3;

}  // namespace kv
