/*
 * Builds synthetic defocus scenes from textured flat planes, turns them into renderer inputs and
 * scores a result against a reference. A scene is a list of premultiplied planes, each at one
 * depth, and the list must run far to near because the functions below composite or walk it in
 * that order. Flatten merges the planes into one picture with one depth per pixel, Deep keeps them
 * as samples per pixel, and GroundTruth renders each plane whole before compositing. ScoreAgainst
 * then measures the error over the frame and around the plane edges, where hidden surfaces matter
 * most.
 */
#include "bench/quality_scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "cli/layered/composite.h"

namespace quality {
namespace {

using dcli::layered::Sliders;

// The sliders of every scene: in focus within 2 of depth 10, the full
// radius from 4 away.
constexpr float kFocal = 10.f, kThickness = 2.f;
// Against the focal depth of 10, kFar is 30 behind and kNear is 8 in front, so both get the full
// radius, while kInFocus sits exactly on the focal plane.
constexpr float kFar = 40.f, kInFocus = 10.f, kNear = 2.f;

Sliders SlidersFor(float max_radius) { return {kFocal, max_radius, kThickness, 50.f}; }

// ---------------------------------------------------------------- textures

uint32_t Hash(int x, int y, uint32_t seed) {
    // Unsigned arithmetic wraps by definition, so negative lattice coordinates hash predictably
    // and a scene comes out the same on every run.
    uint32_t h = uint32_t(x) * 0x8da6b343u ^ uint32_t(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13, h *= 0x5bd1e995u, h ^= h >> 15;
    return h;
}

// Value noise on a lattice of `period` pixels, smoothly interpolated, 0..1.
float Noise(float x, float y, float period, uint32_t seed) {
    const float fx = x / period, fy = y / period;
    // Floor, not truncation, keeps the cells even across zero. For x = 70 and period 64, fx is
    // 1.09375, so the cell is 1 and tx starts at 0.09375, which the smoothing below eases to about
    // 0.025.
    const int ix = int(std::floor(fx)), iy = int(std::floor(fy));
    float tx = fx - float(ix), ty = fy - float(iy);
    tx = tx * tx * (3.f - 2.f * tx), ty = ty * ty * (3.f - 2.f * ty);
    // The 24 bits that remain after the shift fit a float exactly, so a lattice value is at least
    // 0 and stays below 1.
    auto v = [&](int a, int b) { return float(Hash(a, b, seed) >> 8) / float(1 << 24); };
    const float top = v(ix, iy) + tx * (v(ix + 1, iy) - v(ix, iy));
    const float bottom = v(ix, iy + 1) + tx * (v(ix + 1, iy + 1) - v(ix, iy + 1));
    return top + ty * (bottom - top);
}

// Detail from 4 to 64 pixels, in three channels of their own.
struct Texture {
    uint32_t seed;
    float base[3];   // mean colour
    float spread;    // how far the detail swings about it
    void At(float x, float y, float rgb[3]) const {
        for (int c = 0; c < 3; ++c) {
            // Three consecutive seeds per texture: seed 11 gives 33, 34 and 35, so the channels
            // vary independently.
            const uint32_t s = seed * 3u + uint32_t(c);
            const float n = 0.40f * Noise(x, y, 64.f, s) + 0.30f * Noise(x, y, 24.f, s + 101u) +
                            0.20f * Noise(x, y, 9.f, s + 202u) + 0.10f * Noise(x, y, 4.f, s + 303u);
            // The weights above sum to 1, so n spans 0..1 and the colour base ± spread: 0.45 with
            // 0.40 runs from 0.05 to 0.85. The clamp matters where that leaves 0..1, as red does
            // on the last of the Stairs.
            rgb[c] = std::clamp(base[c] + spread * (n - 0.5f) * 2.f, 0.f, 1.f);
        }
    }
};

using Inside = std::function<bool(float x, float y)>;

// A plane: the texture where the shape is, its coverage found on a 4 x 4
// grid of samples a pixel (edges antialiased as a renderer makes them).
Plane MakePlane(const std::string& name, int w, int h, float depth, const Texture& tex,
                const Inside& inside) {
    // An empty `inside` means a plane that fills the frame: coverage stays 1 and it is marked as
    // having no silhouette, so ScoreAgainst gives it no band.
    Plane p{name, std::make_shared<kvhost::Image>(w, h, 32), depth, bool(inside)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float cover = 1.f;
            if (inside) {
                int n = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i)
                        n += inside(float(x) + (float(i) + 0.5f) / 4.f, float(y) + (float(j) + 0.5f) / 4.f);
                // Coverage moves in sixteenths: 8 of 16 samples inside gives 0.5, which just
                // counts as covered in Flatten and BandAround.
                cover = float(n) / 16.f;
            }
            float rgb[3];
            // Colour is sampled once, at the pixel centre, and multiplied by coverage, since the
            // compositing and the deep samples take premultiplied pixels.
            tex.At(float(x) + 0.5f, float(y) + 0.5f, rgb);
            *p.image->pixel<kv::PixelF>(x, y) = {cover, rgb[0] * cover, rgb[1] * cover, rgb[2] * cover};
        }
    return p;
}

Inside Disc(float cx, float cy, float r) {
    // Captured by value, because the returned function outlives this call's parameters.
    return [=](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r; };
}
Inside RoundedBox(float x0, float y0, float x1, float y1, float r) {
    return [=](float x, float y) {
        // dx and dy are nonzero only within r of a side, so the circle test bites only in the
        // corners. With x0 = y0 = 0 and r = 10, point (2, 2) gives 64 + 64 = 128, not below 100,
        // and is outside; (2, 50) on a tall box gives 64 and is inside. r must be above 0, or the
        // strict test rejects every point.
        const float dx = std::max({x0 + r - x, 0.f, x - (x1 - r)});
        const float dy = std::max({y0 + r - y, 0.f, y - (y1 - r)});
        return x >= x0 && x < x1 && y >= y0 && y < y1 && dx * dx + dy * dy < r * r;
    };
}

// ---------------------------------------------------------------- bands

// Pixels within `radius` of the silhouette of the plane's half-covered mask.
std::vector<uint8_t> BandAround(const Plane& p, float radius) {
    const int w = p.image->width(), h = p.image->height();
    auto in = [&](int x, int y) {
        // Clamping repeats the border pixel outwards, so a shape cut off by the frame gets no
        // silhouette along the frame's edge.
        x = std::clamp(x, 0, w - 1), y = std::clamp(y, 0, h - 1);
        return p.image->pixel<kv::PixelF>(x, y)->alpha >= 0.5f;
    };
    std::vector<uint8_t> band(size_t(w) * size_t(h), 0);
    const int r = int(std::ceil(radius));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Only covered pixels with an uncovered neighbour on one of four sides go on; each
            // then stamps a disc that reaches both sides of the edge.
            if (!in(x, y) || (in(x - 1, y) && in(x + 1, y) && in(x, y - 1) && in(x, y + 1))) continue;
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    const int bx = x + dx, by = y + dy;
                    if (bx < 0 || by < 0 || bx >= w || by >= h) continue;
                    // The test uses the unrounded radius, as r only bounds the loops. At radius
                    // 2.5, r is 3: offset (2, 1) gives 5 <= 6.25 and is marked, (3, 0) gives 9 and
                    // is not.
                    if (float(dx * dx + dy * dy) <= radius * radius) band[size_t(by) * size_t(w) + size_t(bx)] = 1;
                }
        }
    return band;
}

// The peak is 1.0, so a mean squared error of 0.01 gives 20 dB. No samples gives NaN and a perfect
// match infinity, which callers must expect when they average or print scores.
double Psnr(double squared_error, int64_t samples) {
    if (samples == 0) return std::numeric_limits<double>::quiet_NaN();
    const double mse = squared_error / double(samples);
    return mse > 0 ? 10.0 * std::log10(1.0 / mse) : std::numeric_limits<double>::infinity();
}

}  // namespace

Frame Flatten(const Scene& scene) {
    const int w = scene.width, h = scene.height;
    Frame f{std::make_shared<kvhost::Image>(w, h, 32), std::vector<float>(size_t(w) * size_t(h))};
    for (const Plane& p : scene.planes) dcli::layered::CompositeOver(*p.image, *f.image, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float z = scene.empty_depth, some = scene.empty_depth;
            bool half = false, any = false;
            for (const Plane& p : scene.planes) {  // far to near: the nearest wins
                const float a = p.image->pixel<kv::PixelF>(x, y)->alpha;
                // A plane covering at least half the pixel sets the depth; fainter ones count only
                // if none does. A near edge of alpha 0.3 over a full card keeps the card's depth,
                // but alone over nothing it gives its own.
                if (a >= 0.5f) z = p.depth, half = true;
                if (a > 0.f) some = p.depth, any = true;
            }
            f.depth[size_t(y) * size_t(w) + size_t(x)] = half ? z : any ? some : scene.empty_depth;
        }
    return f;
}

dcli::layered::DeepFrame Deep(const Scene& scene) {
    const int w = scene.width, h = scene.height;
    dcli::layered::DeepFrame d;
    d.width = w, d.height = h;
    // `first` holds running offsets, one more than there are pixels: pixel i owns samples first[i]
    // up to first[i + 1]. Pixels with 2, 0 and 1 samples give 0, 2, 2, 3.
    d.first.push_back(0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The decrement sits in the test so that the unsigned index reaches 0 without
            // wrapping.
            for (size_t i = scene.planes.size(); i-- > 0;) {  // near to far
                const Plane& p = scene.planes[i];
                const kv::PixelF& c = *p.image->pixel<kv::PixelF>(x, y);
                if (c.alpha > 0.f || c.red != 0.f || c.green != 0.f || c.blue != 0.f) {
                    d.colour.push_back(c);
                    d.depth.push_back(p.depth);
                }
            }
            d.first.push_back(d.depth.size());
        }
    return d;
}

// Each plane is rendered alone at a constant depth and composited afterwards, so what a nearer
// plane hides still adds to the blur at its edges, which a flattened picture cannot supply.
std::shared_ptr<kvhost::Image> GroundTruth(const Scene& scene, dcli::layered::ModuleRenderer& renderer) {
    auto truth = std::make_shared<kvhost::Image>(scene.width, scene.height, 32);
    for (const Plane& p : scene.planes) {
        auto out = renderer.Render(p.image, std::vector<float>(size_t(scene.width) * size_t(scene.height), p.depth));
        dcli::layered::CompositeOver(*out, *truth, 0);
    }
    return truth;
}

// (ox, oy) is where the truth's top left pixel lies in the result, so the result must cover the
// truth's whole area from there. The truth must have the scene's size, because the bands are
// indexed by its width. Alpha is not compared.
Score ScoreAgainst(const kvhost::Image& result, const kvhost::Image& truth, const Scene& scene, int ox,
                   int oy) {
    const int w = truth.width(), h = truth.height();
    auto error = [&](int x, int y) {
        const kv::PixelF& a = *result.pixel<kv::PixelF>(x + ox, y + oy);
        const kv::PixelF& b = *truth.pixel<kv::PixelF>(x, y);
        const double dr = double(a.red) - b.red, dg = double(a.green) - b.green, db = double(a.blue) - b.blue;
        return dr * dr + dg * dg + db * db;
    };
    Score s{};
    double all = 0, in_bands = 0;
    int64_t banded = 0;
    std::vector<uint8_t> any_band(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) all += error(x, y);
    // error() sums three channels, hence three samples per pixel here and below.
    s.frame_psnr = Psnr(all, int64_t(w) * h * 3);
    for (const Plane& p : scene.planes) {
        if (!p.silhouette) continue;
        const std::vector<uint8_t> band = BandAround(p, scene.sliders.max_radius);
        double e = 0;
        int64_t n = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (band[size_t(y) * size_t(w) + size_t(x)]) {
                    e += error(x, y), ++n;
                    // Bands of different planes may overlap. Such a pixel counts in each plane's
                    // own score but only once in bands_psnr, which is why the union is summed
                    // separately.
                    any_band[size_t(y) * size_t(w) + size_t(x)] = 1;
                }
        s.bands.push_back({p.name, Psnr(e, n * 3)});
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (any_band[size_t(y) * size_t(w) + size_t(x)]) in_bands += error(x, y), ++banded;
    s.bands_psnr = Psnr(in_bands, banded * 3);
    return s;
}

// ---------------------------------------------------------------- scenes

Scene Overlap(int w, int h, float max_radius) {
    // The near disc lies across the card's right edge, so both a blurred edge over a sharp surface
    // and a sharp edge running behind a blurred one are scored.
    const float W = float(w), H = float(h);
    Scene s{"overlap", w, h, SlidersFor(max_radius), {}, 0.f, false};
    s.planes.push_back(MakePlane("far", w, h, kFar, {11, {0.45f, 0.55f, 0.40f}, 0.40f}, nullptr));
    s.planes.push_back(MakePlane("in focus", w, h, kInFocus, {23, {0.75f, 0.45f, 0.30f}, 0.25f},
                                 RoundedBox(0.22f * W, 0.24f * H, 0.60f * W, 0.78f * H, 0.05f * H)));
    s.planes.push_back(MakePlane("near", w, h, kNear, {37, {0.30f, 0.40f, 0.80f}, 0.20f},
                                 Disc(0.64f * W, 0.46f * H, 0.24f * H)));
    return s;
}

Scene Contrast(int w, int h, float max_radius) {
    const float W = float(w), H = float(h);
    Scene s{"contrast", w, h, SlidersFor(max_radius), {}, 0.f, false};
    s.planes.push_back(MakePlane("far", w, h, kFar, {41, {0.08f, 0.09f, 0.12f}, 0.08f}, nullptr));
    // Disc and bar are joined into one plane, so they share a depth and a single band score. Their
    // bright texture against the nearly black far plane makes errors at the edges large.
    const Inside disc = Disc(0.38f * W, 0.5f * H, 0.28f * H);
    const Inside bar = RoundedBox(0.55f * W, 0.30f * H, 0.80f * W, 0.42f * H, 0.02f * H);
    s.planes.push_back(MakePlane("in focus", w, h, kInFocus, {53, {0.95f, 0.93f, 0.85f}, 0.05f},
                                 [=](float x, float y) { return disc(x, y) || bar(x, y); }));
    return s;
}

Scene Empty(int w, int h, float max_radius) {
    const float W = float(w), H = float(h);
    Scene s{"empty", w, h, SlidersFor(max_radius), {}, 0.f, true};
    // No plane fills the frame here, so some pixels have no surface: Flatten gives them the empty
    // depth of 0 and Deep no samples.
    s.planes.push_back(MakePlane("far", w, h, kFar, {61, {0.50f, 0.60f, 0.70f}, 0.30f},
                                 RoundedBox(0.12f * W, 0.18f * H, 0.52f * W, 0.70f * H, 0.04f * H)));
    s.planes.push_back(MakePlane("in focus", w, h, kInFocus, {67, {0.85f, 0.70f, 0.35f}, 0.20f},
                                 Disc(0.58f * W, 0.55f * H, 0.26f * H)));
    return s;
}

Scene Stairs(int w, int h, float max_radius) {
    const float W = float(w), H = float(h);
    Scene s{"stairs", w, h, SlidersFor(max_radius), {}, 0.f, false};
    s.planes.push_back(MakePlane("far", w, h, kFar, {71, {0.40f, 0.45f, 0.50f}, 0.35f}, nullptr));
    // Far to near, each strip a step nearer and overlapping the one before:
    // fully blurred, on the ramp behind, in focus, on the ramp in front, near.
    const float depths[] = {20.f, 13.2f, 12.5f, 10.f, 7.5f, 6.8f, 3.f};
    const int n = int(std::size(depths));
    for (int i = 0; i < n; ++i) {
        // Strips start 0.125 W apart and are 0.16 W wide, so each overlaps the last by 0.035 W,
        // and the seventh ends at 0.97 W, inside the frame.
        const float x0 = (0.06f + 0.125f * float(i)) * W, x1 = x0 + 0.16f * W;
        const float y0 = (0.12f + 0.05f * float(i % 3)) * H, y1 = (0.80f + 0.05f * float(i % 2)) * H;
        s.planes.push_back(MakePlane("step " + std::to_string(i + 1), w, h, depths[i],
                                     {uint32_t(80 + i), {0.3f + 0.09f * float(i), 0.7f - 0.06f * float(i), 0.5f}, 0.25f},
                                     RoundedBox(x0, y0, x1, y1, 0.03f * H)));
    }
    return s;
}

Scene Crossing(int w, int h, float max_radius) {
    const float W = float(w), H = float(h);
    Scene s{"crossing", w, h, SlidersFor(max_radius), {}, 0.f, false};
    s.planes.push_back(MakePlane("far", w, h, kFar, {91, {0.35f, 0.45f, 0.55f}, 0.35f}, nullptr));
    s.planes.push_back(MakePlane("in focus", w, h, kInFocus, {97, {0.85f, 0.75f, 0.45f}, 0.25f},
                                 RoundedBox(0.20f * W, 0.18f * H, 0.78f * W, 0.82f * H, 0.04f * H)));
    // A slanted bar from the top to the bottom, across the card.
    s.planes.push_back(MakePlane("near", w, h, kNear, {101, {0.25f, 0.30f, 0.75f}, 0.20f}, [=](float x, float y) {
        // The centre line moves from 0.42 W at the top to 0.58 W at the bottom. With 0.07 W either
        // side the bar spans 0.35 W to 0.65 W, within the card's 0.20 W to 0.78 W, so the card
        // shows on both sides.
        const float cx = 0.42f * W + 0.16f * W * (y / H);
        return std::fabs(x - cx) < 0.07f * W;
    }));
    return s;
}

}  // namespace quality
