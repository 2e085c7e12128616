/*
 * Sorts pixels into near, in focus and far, and paints the result as a translucent overlay. The
 * classes come either from a layered render's slices or from the picture's depths and the sliders
 * at the viewed frame. FocusClasses also records how strongly each pixel blurs, which
 * OverlayRaster turns into opacity.
 */
#include "cli/view/classes.h"

#include <cmath>

#include "cli/layered/depth_blur.h"
#include "cli/run/keyframes.h"
#include "cli/run/session.h"

namespace dcli {
namespace {

// A slider at the frame as the effect reads it: a 32-bit float.
double SliderAt(const ViewSettings& s, size_t i) { return double(float(s.params[i].At(double(TimeOfFrame(s.frame).time)))); }

}  // namespace

double BlurAmountAt(float depth, const ViewSettings& s) {
    // The effect's own mapping (render/mapping.cpp, compiled into the
    // layered render's library), with the bias as smart render makes it.
    return kv::BlurAmount(depth, SliderAt(s, SlotOf(kFocalPlane)), SliderAt(s, SlotOf(kThickness)),
                          layered::BiasOfFocalBias(float(SliderAt(s, SlotOf(kBias)))));
}

std::vector<FocusClass> ClassesOfLayers(const LayeredView& v, const Box& window) {
    // Pixels that no slice claims keep this value.
    std::vector<FocusClass> cls(size_t(window.w) * size_t(window.h), FocusClass::InFocus);
    const Box& canvas = v.rendered.window;
    for (int y = 0; y < window.h; ++y)
        for (int x = 0; x < window.w; ++x) {
            // Goes from window to canvas coordinates: with the canvas at -10, -10 and 100 wide,
            // file pixel 0, 0 is entry 10 * 100 + 10 = 1010. The window has to lie within the
            // canvas, since the check below sees only the flat index.
            const size_t at = size_t(y + window.y - canvas.y) * size_t(canvas.w) + size_t(x + window.x - canvas.x);
            // The cast relies on slice kinds being numbered as FocusClass is.
            if (at < v.layer_of.size() && v.layer_of[at] < v.slices.size())
                cls[size_t(y) * size_t(window.w) + size_t(x)] = FocusClass(uint8_t(v.slices[v.layer_of[at]].kind));
        }
    return cls;
}

ClassMap FocusClasses(const Picture& pic, const ViewSettings& s) {
    ClassMap m;
    m.width = pic.width, m.height = pic.height;
    const size_t n = size_t(m.width) * size_t(m.height);
    m.cls.assign(n, FocusClass::InFocus);
    m.amount.assign(n, 0);
    // With no radius, no depth for each pixel, or a size CanBlur refuses, the whole map stays in
    // focus.
    const bool blurs =
        SliderAt(s, SlotOf(kMaxRadius)) > 0.0 && pic.depth.size() == n && CanBlur(pic.width, pic.height);
    if (!blurs) return m;
    // Already rounded to a 32-bit float, so a depth equal to the focal plane compares as equal
    // below.
    const double focal = SliderAt(s, SlotOf(kFocalPlane));
    for (size_t i = 0; i < n; ++i) {
        const float d = pic.depth[i];
        const double amount = BlurAmountAt(d, s);
        if (amount <= 0.0) continue;
        // A blurred pixel exactly on the focal plane counts as far.
        m.cls[i] = double(d) < focal ? FocusClass::Near : FocusClass::Far;
        // Needs an amount of at most 1 to fit the byte: 0.5 becomes 128, 1 becomes 255.
        m.amount[i] = uint8_t(std::lround(amount * 255.0));
    }
    return m;
}

Raster OverlayRaster(const ClassMap& m, const PictureAsk& a) {
    // Rows are picked by the FocusClass value, so reordering that enum recolours the overlay.
    static constexpr uint8_t kTint[3][3] = {{60, 130, 255}, {40, 230, 90}, {255, 140, 30}};
    Raster r;
    r.width = a.out_w, r.height = a.out_h, r.channels = 4, r.alpha = 3;
    r.names = {"R", "G", "B", "A"};
    r.pixels.assign(r.RowBytes() * size_t(r.height), 0);
    // A map that is empty or does not match its size yields a fully transparent raster.
    if (m.cls.size() != size_t(m.width) * size_t(m.height) || m.cls.empty()) return r;
    unsigned char* out = r.pixels.data();
    for (int oy = 0; oy < r.height; ++oy)
        for (int ox = 0; ox < r.width; ++ox, out += 4) {
            const size_t i = size_t(SourceY(a, oy)) * size_t(m.width) + size_t(SourceX(a, ox));
            const uint8_t* tint = kTint[size_t(m.cls[i])];
            // Colour associated with alpha, as every raster holds it.
            const unsigned alpha = m.cls[i] == FocusClass::InFocus ? 110u : 50u + m.amount[i] * 150u / 255u;
            // Blurred pixels run from alpha 50 to 200: amount 128 gives 50 + 75 = 125. A tint of
            // 255 at alpha 200 is stored as 200, so colour never exceeds alpha.
            for (int c = 0; c < 3; ++c) out[c] = uint8_t(tint[c] * alpha / 255u);
            out[3] = uint8_t(alpha);
        }
    return r;
}

}  // namespace dcli
