// An isolated point of light through the lens, for each aperture: all of its
// light kept (scatter), spread flat over a hard-edged shape of its CoC's
// size, turned half a turn in front of the focus. Radii on every level of
// the spread (6 and 20 px on the frame's own grid, 30 on the next, 90 two
// levels up).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "cli/lens/lens.h"

using namespace dcli::lens;

namespace {

constexpr int kSize = 240, kAt = 120;
constexpr float kLight = 1000.f;

struct Spread {
    std::shared_ptr<kvhost::Image> image;
    double Sum(int channel) const {
        double s = 0;
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x) s += (&image->pixel<kv::PixelF>(x, y)->alpha)[channel];
        return s;
    }
    float Red(double x, double y) const {
        return image->pixel<kv::PixelF>(int(std::lround(x)), int(std::lround(y)))->red;
    }
};

// A transparent frame with one pixel of light at its centre, of CoC `coc`.
Spread Point(float coc, const LensOptions& o, kv::PixelF light = {1.f, kLight, 0.5f * kLight, 0.25f * kLight}) {
    kvhost::Image frame(kSize, kSize, 32);
    *frame.pixel<kv::PixelF>(kAt, kAt) = light;
    std::vector<float> cocs(size_t(kSize) * kSize, coc);
    return {RenderLens(frame, cocs, o).image};
}
Spread Point(float coc, const ApertureShape& shape) {
    LensOptions o;
    o.aperture = std::make_shared<Aperture>(shape);
    return Point(coc, o);
}
// An image aperture of n x n pixels, lit where `lit(x, y)` says, `rgb` there.
LensOptions ImageOf(int n, bool (*lit)(int, int), std::array<float, 3> rgb = {1, 1, 1}) {
    ApertureImage img;
    img.width = img.height = n;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) img.pixels.push_back(lit(x, y) ? rgb : std::array<float, 3>{0, 0, 0});
    LensOptions o;
    o.image_aperture = std::make_shared<ImageAperture>(img, 1.0);
    return o;
}

// Distance from the centre to the shape's edge at radius 1 toward an angle
// (degrees, counter-clockwise from the right, as the picture shows it).
struct Probe {
    double degrees, edge;
};

struct Case {
    const char* name;
    ApertureShape shape;
    float sign;  // -1: in front of the focus
    std::vector<Probe> probes;
};

std::vector<Case> Cases() {
    const double c30 = std::cos(std::numbers::pi / 6), c36 = std::cos(std::numbers::pi / 5);
    return {
        {"disc", {}, 1.f, {{0, 1}, {45, 1}, {90, 1}, {200, 1}}},
        // Corners up and down, flat sides left and right.
        {"6 blades", {6, 0, 0, 1}, 1.f, {{90, 1}, {270, 1}, {30, 1}, {0, c30}, {180, c30}, {60, c30}}},
        // A corner at the left, a flat side at the right; turned in front of the focus.
        {"5 blades", {5, 0, 0, 1}, 1.f, {{180, 1}, {0, c36}}},
        {"5 blades, near", {5, 0, 0, 1}, -1.f, {{0, 1}, {180, c36}}},
        // Rotated by 90 degrees: the corner points down.
        {"5 blades turned 90", {5, 90, 0, 1}, 1.f, {{270, 1}, {90, c36}}},
        {"6 blades round", {6, 0, 1, 1}, 1.f, {{0, 1}, {90, 1}, {30, 1}}},
        // Squeezed to half its width.
        {"anamorphic 2", {0, 0, 0, 2}, 1.f, {{0, 0.5}, {180, 0.5}, {90, 1}}},
    };
}

TEST(LensPoint, AllItsLightOverAFlatShapeOfItsCoc) {
    for (const Case& c : Cases()) {
        const Aperture ap(c.shape);
        for (float r : {6.f, 20.f, 30.f, 90.f}) {
            SCOPED_TRACE(std::string(c.name) + ", CoC " + std::to_string(r));
            const Spread s = Point(c.sign * r, c.shape);
            // Energy kept, every channel.
            EXPECT_NEAR(s.Sum(0), 1.0, 1e-4);
            EXPECT_NEAR(s.Sum(1) / kLight, 1.0, 1e-4);
            EXPECT_NEAR(s.Sum(3) / kLight, 0.25, 1e-4);
            // Flat at the light over the shape's area, and nothing beyond it.
            const double flat = kLight / (ap.area() * r * r);
            EXPECT_NEAR(s.Red(kAt, kAt) / flat, 1.0, 0.01);
            for (const Probe& p : c.probes) {
                const double a = p.degrees * std::numbers::pi / 180;
                const double dx = std::cos(a) * p.edge * r, dy = -std::sin(a) * p.edge * r;
                EXPECT_NEAR(s.Red(kAt + 0.75 * dx, kAt + 0.75 * dy) / flat, 1.0, 0.01) << "inside at " << p.degrees;
                EXPECT_LT(s.Red(kAt + 1.25 * dx, kAt + 1.25 * dy) / flat, 0.01) << "outside at " << p.degrees;
            }
        }
    }
}

TEST(LensPoint, TheEdgeIsHard) {
    // Across the disc's edge the light falls from flat to nothing within a
    // pixel or two on the frame's grid (CoCs under 24 px); on level s, 2^s
    // pixels coarser, within about 2^s pixels.
    struct Edge {
        float r;
        int width;
    };
    for (const Edge& e : {Edge{6, 2}, Edge{12, 2}, Edge{20, 2}, Edge{30, 3}, Edge{40, 3}, Edge{90, 6}}) {
        const Spread s = Point(e.r, ApertureShape{});
        const double flat = kLight / (std::numbers::pi * e.r * e.r);
        int between = 0;
        for (int x = kAt; x < kSize; ++x) {
            const double v = s.Red(x, kAt) / flat;
            between += v > 0.02 && v < 0.98;
        }
        EXPECT_LE(between, e.width) << "CoC " << e.r;
    }
}

TEST(LensPoint, AnImageApertureKeepsItsShapeAndWhiteLightsEnergy) {
    // The left half of a square lit: a point behind the focus lights the left
    // half of a square as wide as its CoC's circle, one in front the right.
    const LensOptions half = ImageOf(32, [](int x, int) { return x < 16; });
    for (float r : {8.f, 20.f, 60.f}) {
        for (float sign : {1.f, -1.f}) {
            SCOPED_TRACE("CoC " + std::to_string(sign * r));
            const Spread s = Point(sign * r, half);
            EXPECT_NEAR(s.Sum(0), 1.0, 1e-4);
            EXPECT_NEAR(s.Sum(1) / kLight, 1.0, 1e-4);
            const double flat = kLight / (r * 2 * r);  // half of the 2r square
            const double lit = -sign * 0.5 * r, dark = sign * 0.5 * r;
            EXPECT_NEAR(s.Red(kAt + lit, kAt - 0.6 * r) / flat, 1.0, 0.02);
            EXPECT_NEAR(s.Red(kAt + lit, kAt + 0.6 * r) / flat, 1.0, 0.02);
            EXPECT_LT(s.Red(kAt + dark, kAt) / flat, 0.01);
            EXPECT_LT(s.Red(kAt, kAt + 1.25 * r) / flat, 0.01);
        }
    }
    // A red filter: white light comes out red, its energy (the three
    // channels' sum) kept.
    const Spread red = Point(20.f, ImageOf(16, [](int, int) { return true; }, {1, 0, 0}), {1, 100, 100, 100});
    EXPECT_NEAR(red.Sum(1), 300.0, 1e-2);
    EXPECT_NEAR(red.Sum(2), 0.0, 1e-6);
    EXPECT_NEAR(red.Sum(0), 1.0, 1e-4);
}

TEST(LensPoint, ApertureRefusals) {
    const ApertureShape bad[] = {{1, 0, 0, 1}, {2, 0, 0, 1}, {6, 0, -0.1, 1}, {6, 0, 1.5, 1}, {0, 0, 0, 0},
                                 {0, 0, 0, -1}, {0, 0, 0, std::nan("")}, {6, std::nan(""), 0, 1}};
    for (const ApertureShape& s : bad) EXPECT_THROW(Aperture{s}, std::invalid_argument) << s.blades;
    ApertureImage empty, black;
    black.width = black.height = 4;
    black.pixels.assign(16, {0, 0, 0});
    black.pixels[3] = {-1.f, 0, std::nanf("")};  // no weight either
    EXPECT_THROW(ImageAperture(empty, 1.0), std::invalid_argument);
    EXPECT_THROW(ImageAperture(black, 1.0), std::invalid_argument);
}

}  // namespace
