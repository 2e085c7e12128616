#include "cli/view/click.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "cli/base/error.h"
#include "cli/run/keyframes.h"

using nlohmann::json;

namespace dcli {

// Like the session's ClickReadout, but at a frame's time in a window that
// shows the layer unzoomed, and a click the effect shows nothing for is an
// answer with no lines rather than a failure.
std::optional<std::array<std::string, 2>> LayerClick(Session& session, const Picture& pic, int frame, int x, int y) {
    const kvhost::Layer layer = LayerOf(pic);
    kvhost::Host& host = session.host();
    host.in().current_time = TimeOfFrame(frame).time;
    host.in().time_step = kTimeStep;
    host.in().time_scale = kTimeScale;
    host.SetWindowView(1.0, 0.0, 0.0);
    host.SetEventLayer(&layer, {});
    host.ClearOutRecord();
    const int before = host.info_updates();
    kvhost::ClickRequest click;
    click.window_type = kv::kWindowLayer;
    click.x = x;
    click.y = y;
    const kvhost::ClickResult r = host.Click(click);
    host.SetEventLayer(nullptr);
    if (!r.delivered) throw Error("click", "the effect does not take clicks in the layer window");
    if (host.info_updates() == before) return std::nullopt;
    return host.info_text();
}

float DepthAt(const Picture& pic, int x, int y) {
    const int w = pic.image->width(), h = pic.image->height();
    const bool inside = x >= 0 && y >= 0 && x < w && y < h && !pic.depth.empty();
    return inside ? pic.depth[size_t(y) * size_t(w) + size_t(x)] : NAN;
}

json FocusedAt(const json& focal, bool keyframed, int frame, float depth, const kv::ParamRecord& record) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, depth).ptr;
    const double v = std::clamp(std::strtod(std::string(text, end).c_str(), nullptr), double(record.valid_min),
                                double(record.valid_max));
    if (!keyframed) return v;
    json keys = json::array();
    for (const json& k : focal)
        if (k[0].get<int64_t>() != frame) keys.push_back(k);
    keys.push_back({frame, v});
    std::sort(keys.begin(), keys.end(),
              [](const json& a, const json& b) { return a[0].get<int64_t>() < b[0].get<int64_t>(); });
    return keys;
}

}  // namespace dcli
