/*
 * Turns depth into a per-pixel focus class and blur amount, then into the coloured overlay laid on
 * the picture. There are two ways to a map: FocusMapOf runs each depth through the effect's blur
 * mapping, while FocusMapOfDepthLayers looks up the slice a layered render gave each pixel.
 * OverlayRaster takes either one and colours it through TintOf. The layer legend uses the same
 * tint and slice amount, so its colours match the overlay when both get the same maximum radius.
 */
#include "cli/view/focus_map.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "cli/layered/depth_blur.h"
#include "cli/run/keyframes.h"
#include "cli/run/session.h"
#include "render/render.h"

namespace dcli {
namespace {

// A slider at the frame as the effect reads it: a 32-bit float.
double SliderAt(const ViewSettings& s, size_t i) { return double(float(ValueAtFrame(s.params[i], s.frame))); }

}  // namespace

double BlurAmountAt(float depth, const ViewSettings& s) {
    // The effect's own mapping (render/mapping.cpp, compiled into the
    // layered render's library), with the bias as smart render makes it.
    return kv::BlurAmount(depth, SliderAt(s, SlotOf(kFocalPlane)), SliderAt(s, SlotOf(kThickness)),
                          kv::BiasFromFocalBias(float(SliderAt(s, SlotOf(kBias)))));
}

namespace {

// A slice's amount: its largest radius over the maximum, 0 in focus.
uint8_t AmountOf(const layered::Slice& s, float max_radius) {
    // The negated test also turns away a NaN maximum, so the division below has a positive
    // divisor.
    if (s.kind == layered::SliceKind::InFocus || !(max_radius > 0.f)) return 0;
    // A largest radius of 6 with a maximum of 24 gives 63.75, rounded to 64. The clamp holds a
    // radius above the maximum at 255 instead of letting the cast wrap.
    return uint8_t(std::clamp(std::lround(255.0 * double(s.radius_max) / double(max_radius)), 0l, 255l));
}

}  // namespace

FocusMap FocusMapOfDepthLayers(const LayeredView& v, const Box& window, float max_radius) {
    FocusMap m;
    m.width = window.w, m.height = window.h;
    m.focus.assign(size_t(window.w) * size_t(window.h), FocusClass::InFocus);
    m.amount.assign(m.focus.size(), 0);
    const Box& canvas = v.rendered.window;
    for (int y = 0; y < window.h; ++y)
        for (int x = 0; x < window.w; ++x) {
            // Window and canvas share one coordinate system, and layer_of is indexed from the
            // canvas's corner. With the canvas at x = -10 and the window at x = 0, window column 0
            // reads canvas column 10. The window must lie within the canvas, or a column past its
            // edge would read a neighbouring row.
            const size_t at = size_t(y + window.y - canvas.y) * size_t(canvas.w) + size_t(x + window.x - canvas.x);
            // A layer number with no slice marks a pixel in no layer, which keeps the in-focus
            // class and amount 0 set above.
            if (at >= v.layer_of.size() || v.layer_of[at] >= v.slices.size()) continue;
            const layered::Slice& s = v.slices[v.layer_of[at]];
            const size_t i = size_t(y) * size_t(window.w) + size_t(x);
            // The cast goes by number, so SliceKind and FocusClass must keep the same values.
            m.focus[i] = FocusClass(uint8_t(s.kind));
            m.amount[i] = AmountOf(s, max_radius);
        }
    return m;
}

std::string DepthLayersLegendJson(const LayeredView& v, float max_radius) {
    nlohmann::json layers = nlohmann::json::array();
    for (const layered::Slice& s : v.slices) {
        const std::array<uint8_t, 4> tint = TintOf(FocusClass(uint8_t(s.kind)), AmountOf(s, max_radius));
        // JSON has no infinity, so an unbounded depth is written as a string.
        auto depth = [](float f) { return std::isfinite(f) ? nlohmann::json(f) : nlohmann::json(f > 0 ? "inf" : "-inf"); };
        layers.push_back({{"kind", s.kind == layered::SliceKind::Near  ? "near"
                                   : s.kind == layered::SliceKind::Far ? "far"
                                                                       : "in focus"},
                          {"depth", {depth(s.depth_min), depth(s.depth_max)}},
                          {"radius", {s.radius_min, s.radius_max}},
                          {"pixels", s.pixels},
                          {"tint", tint}});
    }
    return layers.dump();
}

FocusMap FocusMapOf(const Picture& pic, const ViewSettings& s) {
    FocusMap m;
    m.width = pic.width, m.height = pic.height;
    const size_t n = size_t(m.width) * size_t(m.height);
    m.focus.assign(n, FocusClass::InFocus);
    m.amount.assign(n, 0);
    const bool blurs =
        SliderAt(s, SlotOf(kMaxRadius)) > 0.0 && pic.depth.size() == n && CanBlur(pic.width, pic.height);
    if (!blurs) return m;
    const double focal = SliderAt(s, SlotOf(kFocalPlane));
    for (size_t i = 0; i < n; ++i) {
        const float d = pic.depth[i];
        const double amount = BlurAmountAt(d, s);
        if (amount <= 0.0) continue;
        // A NaN depth fails this comparison, so it is classed as Far when its amount is above 0.
        m.focus[i] = double(d) < focal ? FocusClass::Near : FocusClass::Far;
        m.amount[i] = uint8_t(std::lround(amount * 255.0));
    }
    return m;
}

std::array<uint8_t, 4> TintOf(FocusClass cls, uint8_t amount) {
    static constexpr uint8_t kTint[3][3] = {{60, 130, 255}, {40, 230, 90}, {255, 140, 30}};
    // Alpha runs from 50 to 200 for near and far. Near at amount 255 has alpha 200, which scales
    // {60, 130, 255} to {47, 101, 200}.
    const uint8_t* tint = kTint[size_t(cls)];
    // Colour associated with alpha, as every raster holds it.
    const unsigned alpha = cls == FocusClass::InFocus ? 110u : 50u + amount * 150u / 255u;
    return {uint8_t(tint[0] * alpha / 255u), uint8_t(tint[1] * alpha / 255u), uint8_t(tint[2] * alpha / 255u),
            uint8_t(alpha)};
}

Raster OverlayRaster(const FocusMap& m, const RasterAsk& a) {
    Raster r;
    r.width = a.out_w, r.height = a.out_h, r.channels = 4, r.alpha = 3;
    r.names = {"R", "G", "B", "A"};
    r.pixels.assign(r.RowBytes() * size_t(r.height), 0);
    // A map that is empty or whose size disagrees with its data gives a fully transparent raster
    // of the size asked for.
    if (m.focus.size() != size_t(m.width) * size_t(m.height) || m.focus.empty()) return r;
    unsigned char* out = r.pixels.data();
    for (int oy = 0; oy < r.height; ++oy)
        for (int ox = 0; ox < r.width; ++ox, out += 4) {
            const size_t i = size_t(SourceY(a, oy)) * size_t(m.width) + size_t(SourceX(a, ox));
            const std::array<uint8_t, 4> tint = TintOf(m.focus[i], m.amount[i]);
            std::copy(tint.begin(), tint.end(), out);
        }
    return r;
}

}  // namespace dcli
