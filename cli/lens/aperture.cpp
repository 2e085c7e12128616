#include "cli/lens/aperture.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace dcli::lens {
namespace {

constexpr int kRows = 4096;         // heights the edges are sampled at
constexpr int kOutlinePoints = 2048;  // corners of the outline of a round shape

using Point = std::array<double, 2>;

// The outline, counter-clockwise as seen with v up: radius 1 in every
// direction for the disc, the polygon's own for blades, blended toward the
// disc by the roundness; then squeezed across.
std::vector<Point> OutlineOf(const ApertureShape& s) {
    std::vector<Point> out;
    const double pi = std::numbers::pi;
    if (s.blades == 0 || s.roundness >= 1.0) {
        for (int i = 0; i < kOutlinePoints; ++i) {
            const double a = 2.0 * pi * i / kOutlinePoints;
            out.push_back({std::cos(a), std::sin(a)});
        }
    } else {
        const int n = s.blades;
        const double rot = s.rotation * pi / 180.0;
        const double half = pi / n;
        // Corners at rot + (2k + 1) pi / n: at rotation 0 an even count
        // stands on flat sides left and right, as a thin-lens camera's does.
        const int per_side = s.roundness > 0.0 ? kOutlinePoints / n + 1 : 1;
        for (int k = 0; k < n; ++k) {
            for (int j = 0; j < per_side; ++j) {
                const double t = double(j) / per_side;  // 0 at the corner
                const double a = rot + (2 * k + 1) * half + t * 2.0 * half;
                // The polygon's radius at angle a: the inscribed side's.
                const double off = (2 * k + 1) * half + t * 2.0 * half - (2 * k + 2) * half;  // from the side's middle
                const double poly = std::cos(half) / std::cos(off);
                const double r = (1.0 - s.roundness) * poly + s.roundness;
                out.push_back({r * std::cos(a), r * std::sin(a)});
            }
        }
    }
    for (Point& p : out) {
        p[0] /= s.squeeze;
        p[1] = -p[1];  // the picture's v runs down
    }
    return out;
}

}  // namespace

Aperture::Aperture(const ApertureShape& shape) : shape_(shape) {
    if (shape.blades != 0 && shape.blades < 3) throw std::invalid_argument("an aperture of blades has 3 or more");
    if (shape.blades > 1000) throw std::invalid_argument("an aperture of blades has at most 1000");
    if (!(shape.roundness >= 0.0 && shape.roundness <= 1.0))
        throw std::invalid_argument("the blades' roundness lies in 0..1");
    if (!std::isfinite(shape.rotation)) throw std::invalid_argument("the rotation is not a number");
    if (!(shape.squeeze > 0.0 && std::isfinite(shape.squeeze)))
        throw std::invalid_argument("the squeeze is a number above 0");
    outline_ = OutlineOf(shape);
    symmetric_ = shape.blades == 0 || shape.roundness >= 1.0 || shape.blades % 2 == 0;
    top_ = 1e300, bottom_ = -1e300, reach_ = 0;
    double left = 1e300, right = -1e300;
    for (const Point& p : outline_) {
        top_ = std::min(top_, p[1]), bottom_ = std::max(bottom_, p[1]);
        left = std::min(left, p[0]), right = std::max(right, p[0]);
        reach_ = std::max(reach_, std::hypot(p[0], p[1]));
    }
    narrow_ = 0.5 * std::min(right - left, bottom_ - top_);
    // The edges at each sampled height: the outline is convex, so a row
    // meets it at its leftmost and rightmost crossings. Each edge sets the
    // heights it spans.
    const double step = (bottom_ - top_) / kRows;
    std::vector<double> lefts(kRows + 1, 1e300), rights(kRows + 1, -1e300);
    for (size_t e = 0; e < outline_.size(); ++e) {
        const Point& a = outline_[e];
        const Point& b = outline_[(e + 1) % outline_.size()];
        const double v0 = std::min(a[1], b[1]), v1 = std::max(a[1], b[1]);
        const int i0 = std::max(0, int(std::ceil((v0 - top_) / step))), i1 = std::min(kRows, int(std::floor((v1 - top_) / step)));
        for (int i = i0; i <= i1; ++i) {
            const double v = std::clamp(top_ + i * step, v0, v1);
            const double x = v1 == v0 ? a[0] : a[0] + (b[0] - a[0]) * (v - a[1]) / (b[1] - a[1]);
            lefts[size_t(i)] = std::min(lefts[size_t(i)], v1 == v0 ? std::min(a[0], b[0]) : x);
            rights[size_t(i)] = std::max(rights[size_t(i)], v1 == v0 ? std::max(a[0], b[0]) : x);
        }
    }
    // The very top and bottom rows may fall between an edge's sampled heights.
    for (int i : {0, kRows})
        if (lefts[size_t(i)] > rights[size_t(i)]) {
            const int j = i == 0 ? 1 : kRows - 1;
            lefts[size_t(i)] = rights[size_t(i)] = 0.5 * (lefts[size_t(j)] + rights[size_t(j)]);
        }
    integral_.assign(kRows + 1, Edges{0, 0});
    for (size_t i = 1; i <= size_t(kRows); ++i) {
        integral_[i].left = integral_[i - 1].left + 0.5 * step * (lefts[i - 1] + lefts[i]);
        integral_[i].right = integral_[i - 1].right + 0.5 * step * (rights[i - 1] + rights[i]);
    }
    rows_ = kRows;
    per_step_ = 1.0 / step;
    total_ = integral_.back();
    area_ = total_.right - total_.left;
}

Aperture::Span Aperture::Strip(double r, double lo, double hi, bool turned) const {
    const double a = lo / r, b = hi / r;
    const double ta = turned ? -bottom_ : top_, tb = turned ? -top_ : bottom_;
    const double ca = std::clamp(a, ta, tb), cb = std::clamp(b, ta, tb);
    if (!(cb > ca)) return {};
    const Edges e0 = IntegralAt(ca, turned), e1 = IntegralAt(cb, turned);
    Span s;
    s.area = std::max(0.0, r * r * ((e1.right - e1.left) - (e0.right - e0.left)));
    s.centre = r * ((e1.right + e1.left) - (e0.right + e0.left)) / (2.0 * (cb - ca));
    return s;
}

std::vector<float> Aperture::Picture(int size) const {
    std::vector<float> out(size_t(size) * size_t(size), 0.f);
    constexpr int kSub = 4;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int in = 0;
            for (int j = 0; j < kSub; ++j)
                for (int i = 0; i < kSub; ++i) {
                    const double px = ((x + (i + 0.5) / kSub) / size * 2.0 - 1.0) * reach_;
                    const double pv = ((y + (j + 0.5) / kSub) / size * 2.0 - 1.0) * reach_;
                    // Inside a convex outline: left of every edge (counter-clockwise with v up is
                    // clockwise with v down: right of every edge).
                    bool inside = true;
                    for (size_t e = 0; e < outline_.size() && inside; ++e) {
                        const Point& a = outline_[e];
                        const Point& b = outline_[(e + 1) % outline_.size()];
                        inside = (b[0] - a[0]) * (pv - a[1]) - (b[1] - a[1]) * (px - a[0]) <= 0.0;
                    }
                    in += inside;
                }
            out[size_t(y) * size_t(size) + size_t(x)] = float(in) / (kSub * kSub);
        }
    return out;
}

}  // namespace dcli::lens
