// A click on the viewer's picture, as the host delivers it to the effect in
// the layer window, and the focal plane moved to the depth clicked on.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

#include "cli/frames/frame.h"
#include "cli/run/session.h"

namespace dcli {

// A click at (x, y) of `layer` (a picture's, made once) in the layer window,
// unzoomed, at the host time of `frame`: the two lines the effect shows, or nothing when it showed
// none. Throws Error when the effect takes no clicks in the layer window.
// The caller holds the session for the call.
std::optional<std::array<std::string, 2>> LayerClick(Session& session, const kvhost::Layer& layer, int frame, int x, int y);

// The depth of `pic` at (x, y); NaN outside it or where it has none.
float DepthAt(const Picture& pic, int x, int y);

// The focal plane's value for `depth` as the page takes it: the depth as
// its shortest text (so the render line reads as the info line does),
// within the slider's valid range. `focal` is the slider as the page sent
// it: a number, which the value replaces, or [[frame, value], ...], where a
// key at `frame` takes the value and the others stay.
nlohmann::json FocusedAt(const nlohmann::json& focal, bool keyframed, int frame, float depth,
                         const kv::ParamRecord& record);

}  // namespace dcli
