/*
 * Ray traces a small fixed scene into a picture with depth, and lays out the sharp | depth |
 * defocused comparison. MakeDemoScene sends rays from a pinhole camera through Trace, which finds
 * the nearest ball, the floor or the sky and returns colour and depth together. The focus settings
 * and the depth panel's grey scale come from the same ball table and sky depth that the tracing
 * uses, so a change to those constants carries through to all three.
 */
#include "cli/commands/demo_scene.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "threads/pool.h"

namespace dcli {
namespace {

struct Vec {
    double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Normalised(Vec a) { return a * (1.0 / std::sqrt(Dot(a, a))); }
Vec Mix(Vec a, Vec b, double t) { return a * (1 - t) + b * t; }

enum class Texture { Stripes, Checks, Dots, Rings };

struct Ball {
    Vec centre;
    double radius;
    Vec colour, second;
    Texture texture;
};

constexpr double kFloorY = -1.0;
// Depth given to the sky and the cap for the far floor, so both meet at one value; it is also the
// black end of the depth panel.
constexpr double kSkyDepth = 400.0;
const Vec kLight = Normalised({-0.5, 0.9, -0.6});

// Near to far; the third is the one in focus.
const std::array<Ball, 6> kBalls = {{
    {{-1.55, -0.45, 2.6}, 0.55, {0.85, 0.15, 0.1}, {0.95, 0.8, 0.7}, Texture::Stripes},
    {{1.05, -0.75, 3.6}, 0.25, {0.95, 0.95, 0.9}, {0.2, 0.2, 0.25}, Texture::Dots},
    {{0.15, -0.15, 6.0}, 0.85, {0.1, 0.55, 0.2}, {0.9, 0.9, 0.5}, Texture::Checks},
    {{2.9, 0.4, 11.0}, 1.4, {0.15, 0.3, 0.85}, {0.85, 0.9, 1.0}, Texture::Rings},
    {{-3.8, 1.2, 20.0}, 2.2, {0.95, 0.75, 0.1}, {0.5, 0.2, 0.05}, Texture::Stripes},
    {{6.5, 2.5, 38.0}, 3.5, {0.7, 0.3, 0.7}, {1.0, 0.9, 1.0}, Texture::Checks},
}};

// `n` is the unit surface normal, which doubles as the position on the ball: its longitude and
// latitude pick the texture cell. Light never falls below 0.25, so the side turned away still
// shows its pattern.
Vec BallColour(const Ball& b, Vec n) {
    const double u = std::atan2(n.x, -n.z) / M_PI;  // -1..1 around
    const double v = std::asin(std::clamp(n.y, -1.0, 1.0)) / M_PI * 2;  // -1..1 up
    bool second = false;
    switch (b.texture) {
    case Texture::Stripes: second = std::fmod(std::floor(u * 8 + 8), 2) == 0; break;
    case Texture::Checks: second = (int(std::floor(u * 6 + 6)) + int(std::floor(v * 4 + 4))) % 2 == 0; break;
    case Texture::Dots: {
        const double du = u * 6 - std::round(u * 6), dv = v * 4 - std::round(v * 4);
        // Distance to the nearest cell centre, squared: dots have a radius of 0.3 cells.
        second = du * du + dv * dv < 0.09;
        break;
    }
    case Texture::Rings: second = std::fmod(std::floor(v * 7 + 7), 2) == 0; break;
    }
    const Vec base = second ? b.second : b.colour;
    const double light = 0.25 + 0.75 * std::max(0.0, Dot(n, kLight));
    return base * light;
}

// Colour and depth (the distance along the view axis) seen along a ray.
std::pair<Vec, double> Trace(Vec origin, Vec dir) {
    double best = 1e30;
    const Ball* hit = nullptr;
    for (const Ball& b : kBalls) {
        const Vec oc = origin - b.centre;
        // The quadratic is solved without its leading coefficient, which holds only while `dir`
        // has unit length.
        const double bq = Dot(oc, dir), c = Dot(oc, oc) - b.radius * b.radius;
        const double disc = bq * bq - c;
        if (disc < 0) continue;
        const double t = -bq - std::sqrt(disc);
        if (t > 0 && t < best) best = t, hit = &b;
    }
    // A ray that is level or rises never meets the floor; 1e30 stands for no hit, and the test
    // against 1e29 below sends it to the sky.
    const double floor_t = dir.y < 0 ? (kFloorY - origin.y) / dir.y : 1e30;
    if (hit && best < floor_t) {
        const Vec p = origin + dir * best;
        return {BallColour(*hit, Normalised(p - hit->centre)), p.z - origin.z};
    }
    const Vec sky = Mix({0.75, 0.82, 0.95}, {0.3, 0.45, 0.8}, std::clamp(dir.y * 3, 0.0, 1.0));
    if (floor_t < 1e29) {
        const Vec p = origin + dir * floor_t;
        const bool dark = (int(std::floor(p.x)) + int(std::floor(p.z))) % 2 == 0;
        Vec c = dark ? Vec{0.25, 0.2, 0.18} : Vec{0.85, 0.8, 0.7};
        // A soft shadow under each ball.
        for (const Ball& b : kBalls) {
            const double dx = p.x - b.centre.x, dz = p.z - b.centre.z;
            const double r2 = (dx * dx + dz * dz) / (b.radius * b.radius);
            // The last factor fades the shadow as a ball leaves the floor. These balls all rest on
            // it, so the floor is halved right below the centre and loses about 11 % one radius
            // away.
            c = c * (1.0 - 0.5 * std::exp(-r2 * 1.5) * std::clamp(1.0 - (b.centre.y - kFloorY - b.radius), 0.0, 1.0));
        }
        // For a floor ray `sky` is the horizon colour, as its upward part clamps to 0. At depth 60
        // the fog hides about 63 % of the floor.
        const double fog = 1.0 - std::exp(-(p.z - origin.z) / 60.0);
        return {Mix(c, sky, fog), std::min(p.z - origin.z, kSkyDepth)};
    }
    return {sky, kSkyDepth};
}

}  // namespace

DemoFocus DemoFocusFor(int width) {
    // Focuses half a radius in front of the third ball's centre: 6.0 - 0.425 = 5.575. The radius
    // is in proportion to the width, 15 at 960, so the blur looks alike at any size.
    return {kBalls[2].centre.z - kBalls[2].radius * 0.5, 1.0, 10.0 * width / 640.0, 50.0};
}

Picture MakeDemoScene(int width, int height, double phase) {
    Picture pic;
    pic.image = std::make_shared<kvhost::Image>(width, height, 32);
    pic.has_alpha = true;
    pic.type = SampleType::Half;
    pic.depth.assign(size_t(width) * size_t(height), 0.f);
    pic.depth_source = "the demo scene: Z";
    const Vec eye{0.8 * std::sin(phase * 2 * M_PI), 0.0, 0.0};
    // The focal length follows the width, which keeps the horizontal framing at any size; the
    // horizon lies 42 % down from the top.
    const double focal = 0.9 * width, cx = width * 0.5, cy = height * 0.42;
    // Each row writes only its own pixels and depths, so the rows need no locking.
    threads::ParallelFor(height, [&](int64_t row) {
        const int y = int(row);
        for (int x = 0; x < width; ++x) {
            Vec sum{0, 0, 0};
            for (int s = 0; s < 4; ++s) {  // 2 x 2 samples a pixel
                const double sx = x + 0.25 + 0.5 * (s & 1), sy = y + 0.25 + 0.5 * (s >> 1);
                sum = sum + Trace(eye, Normalised({(sx - cx) / focal, -(sy - cy) / focal, 1.0})).first;
            }
            // One ray through the pixel's centre, not the mean of the four: averaging across a
            // ball's edge would give a depth at which there is no surface.
            const double depth = Trace(eye, Normalised({(x + 0.5 - cx) / focal, -(y + 0.5 - cy) / focal, 1.0})).second;
            *pic.image->pixel<kv::PixelF>(x, y) = {1.f, float(sum.x / 4), float(sum.y / 4), float(sum.z / 4)};
            pic.depth[size_t(y) * size_t(width) + size_t(x)] = float(depth);
        }
        return 0;
    });
    return pic;
}

std::shared_ptr<kvhost::Image> SideBySide(const Picture& sharp, const kvhost::Image& defocused) {
    const int w = sharp.image->width(), h = sharp.image->height();
    auto out = std::make_shared<kvhost::Image>(3 * w, h, 32);
    const double lo = std::log(1.0), hi = std::log(kSkyDepth);
    auto to_float = [](const kvhost::Image& img, int x, int y) {
        return img.bits() == 32 ? *img.pixel<kv::PixelF>(x, y) : kvhost::FloatPixel(*img.pixel<kv::Pixel8>(x, y));
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            *out->pixel<kv::PixelF>(x, y) = to_float(*sharp.image, x, y);
            // Depths under 1 count as 1, which keeps the logarithm at 0 or above. On this scale
            // depth 20 is mid grey, being halfway to 400 in logarithms.
            const double d = std::max(1.0, double(sharp.depth[size_t(y) * size_t(w) + size_t(x)]));
            const float g = float(1.0 - std::clamp((std::log(d) - lo) / (hi - lo), 0.0, 1.0));  // near is white
            *out->pixel<kv::PixelF>(w + x, y) = {1.f, g, g, g};
            // A defocused image smaller than the scene leaves the rest of its panel black; a
            // larger one is cropped.
            const bool inside = x < defocused.width() && y < defocused.height();
            *out->pixel<kv::PixelF>(2 * w + x, y) = inside ? to_float(defocused, x, y) : kv::PixelF{1, 0, 0, 0};
        }
    return out;
}

}  // namespace dcli
