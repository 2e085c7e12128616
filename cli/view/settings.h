// What the page sends with a request: the frame and its view, the scale and the four
// sliders, checked against the viewer's frames and the effect's declarations
// before anything is rendered.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "cli/run/lens_args.h"
#include "cli/run/session.h"
#include "cli/view/frames.h"
#include "kvhost/kvhost.h"

namespace dcli {

struct ViewSettings {
    int frame = 0;
    int view = 0;  // the index of one of the frame's views
    std::string scale_text = "1";
    kvhost::RenderScale scale;
    std::array<kvhost::ParamValue, kSliderCount> params;  // by slot (SlotOf)
    std::array<bool, kSliderCount> keyframed{};
    nlohmann::json raw_params;  // as sent, for answers that hand them back
    bool layered = false;       // the layered render (at full scale)
    LensArgs lens;              // the lens (the command's own renderer): lens.on, and its camera and aperture
    std::string lens_key;       // the lens as sent, for the answers kept
};

// A request's body: a JSON object, else a usage Error (json::exception
// when it is no JSON at all).
nlohmann::json RequestBody(const std::string& body);

// The settings in a request's body. A missing frame is the first one, a
// missing slider its declared default. Throws a usage Error naming what is
// wrong.
ViewSettings ReadSettings(const nlohmann::json& body, const ViewerInput& source,
                          const std::vector<kv::ParamRecord>& declared);

// A number that is finite; else a usage Error naming `what`.
double FiniteNumber(const nlohmann::json& v, const std::string& what);

// A slider's name as the effect declared it.
std::string NameOf(const kv::ParamRecord& r);

}  // namespace dcli
