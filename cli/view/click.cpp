/*
 * Passes a click to the effect for its two lines, and separately reads the depth under it, which
 * FocusedAt turns into a new slider value or key.
 */
#include "cli/view/click.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "cli/base/error.h"
#include "cli/run/keyframes.h"

using nlohmann::json;

namespace dcli {

std::optional<std::array<std::string, 2>> LayerClick(Session& session, const kvhost::Layer& layer, int frame, int x, int y) {
    const ClickAnswer a = Click(session, layer, frame, x, y, {}, false);
    if (!a.delivered) throw Error("click", "the effect does not take clicks in the layer window");
    if (!a.shown) return std::nullopt;
    return a.lines;
}

float DepthAt(const Picture& pic, int x, int y) {
    const int w = pic.image->width(), h = pic.image->height();
    const bool inside = x >= 0 && y >= 0 && x < w && y < h && !pic.depth.empty();
    return inside ? pic.depth[size_t(y) * size_t(w) + size_t(x)] : NAN;
}

json FocusedAt(const json& focal, bool keyframed, int frame, float depth, const kv::ParamRecord& record) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, depth).ptr;
    // Going through text keeps the short decimal: the float 0.1 becomes the double 0.1, not
    // 0.10000000149. PostClick checks first that the depth is finite.
    const double v = std::clamp(std::strtod(std::string(text, end).c_str(), nullptr), double(record.valid_min),
                                double(record.valid_max));
    if (!keyframed) return v;
    json keys = json::array();
    // A key already at this frame is left out, so the new one does not duplicate it.
    for (const json& k : focal)
        if (k[0].get<int64_t>() != frame) keys.push_back(k);
    keys.push_back({frame, v});
    // The new key was appended last: with keys at 0 and 10, one at 5 has to move between them.
    std::sort(keys.begin(), keys.end(),
              [](const json& a, const json& b) { return a[0].get<int64_t>() < b[0].get<int64_t>(); });
    return keys;
}

}  // namespace dcli
