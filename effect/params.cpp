// Parameter set-up: the four sliders and the click registration.
#include <cstring>

#include "effect/effect.h"
#include "effect/params.h"
#include "host/kvfx.h"

namespace kv {

// Registers the sliders in the order of kSliders. The index member of a row is not passed to the
// host, so the rows must stay in ParamIndex order.
int32_t ParamsSetup(InRecord* in, OutRecord* out) {
    if (!in->add_param || !in->register_ui) return ErrHostService;
    for (const SliderSpec& s : kSliders) {
        ParamRecord rec;
        std::memset(&rec, 0, sizeof rec);
        rec.type = kParamTypeSlider;
        // A translated name may be longer than the field: cut it to fit.
        char name[sizeof rec.name];
        std::strncpy(name, Text(in, s.name), sizeof name - 1);
        // strncpy writes no terminator when the text fills its limit, so 31 characters are kept at
        // most and the last byte is set here.
        name[sizeof name - 1] = '\0';
        in->utils->strcpy(rec.name, name);
        rec.value = s.default_value;
        rec.valid_min = s.valid_min;
        rec.valid_max = s.valid_max;
        rec.slider_min = s.slider_min;
        rec.slider_max = s.slider_max;
        rec.default_value = s.default_value;
        rec.precision = s.precision;
        int32_t err = in->add_param(in->effect_ref, -1, &rec);
        if (err) return err;
    }
    UIRegistration reg;
    std::memset(&reg, 0, sizeof reg);
    reg.field[kUIFieldEventMask] = kEventMaskCompAndLayer;
    reg.field[5] = kUIField5And6Value;
    reg.field[6] = kUIField5And6Value;
    int32_t err = in->register_ui(in->effect_ref, &reg);
    // The count is 5: the input layer and the four sliders. It is set even when the click
    // registration returned an error.
    out->num_params = ParamCount;
    return err;
}

}  // namespace kv
