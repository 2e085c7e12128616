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

// The interaction registration record (eleven int32, counted from 0) as
// the host requires it of an effect that takes clicks: field 1 the event
// mask, bit n for window type n, here the composition window (0) and the
// layer window (1); fields 5 and 6 hold 100 each; every other field is 0.
constexpr int32_t kEventMaskCompAndLayer = (1 << kWindowComp) | (1 << kWindowLayer);
static_assert(kEventMaskCompAndLayer == 3);
constexpr int32_t kUIFieldEventMask = 1;
constexpr int32_t kUIField5And6Value = 100;

}  // namespace kv
