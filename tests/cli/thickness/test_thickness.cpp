// The thickness a render takes when none is given: the nearest 15 % of a
// frame's finite depths around the focal plane, with its floors, rounded up
// to a decimal that reads back; and the finite depth range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli/thickness/thickness.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// n depths evenly from `lo` to `hi`.
std::vector<float> Ramp(size_t n, float lo, float hi) {
    std::vector<float> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = lo + (hi - lo) * float(i) / float(n - 1);
    return d;
}

std::vector<float> Join(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DefaultThickness, FollowsTheDepthsAroundTheFocalPlane) {
    struct Case {
        const char* what;
        std::vector<float> depths;
        double focal_plane;
        double thickness;
    };
    const Case cases[] = {
        // 10 001 depths 0..100 about 50: 15 % lie within 7.5 of it.
        {"an even ramp", Ramp(10001, 0, 100), 50, 7.5},
        // The same ramp beside as many pixels of a far sky: the sky is no
        // depth near the plane, and moves the share only a little.
        {"a ramp under a sky", Join(Ramp(10001, 0, 100), std::vector<float>(10001, 400.f)), 50, 15},
        {"a ramp under an infinite sky", Join(Ramp(10001, 0, 100), std::vector<float>(10001, kInf)), 50, 7.5},
        {"NaN is no depth", Join(Ramp(10001, 0, 100), std::vector<float>(5000, kNaN)), 50, 7.5},
        // A wall in focus filling the frame: a twentieth of its distance.
        {"a wall at the plane", std::vector<float>(1000, 30.f), 30, 1.5},
        {"a wall behind a near object", Join(std::vector<float>(600, 30.f), std::vector<float>(400, 2.f)), 30, 1.5},
        {"the plane at a negative depth", std::vector<float>(1000, -30.f), -30, 1.5},
        // At 0 the least of all: twice the readout's rounding.
        {"a plane at 0", std::vector<float>(1000, 0.f), 0, 0.01},
        // Beyond every depth the share is far, and the run warns.
        {"a focal plane beyond the depths", Ramp(1001, 0, 1), 6, 5.15},
        // Never beyond what the effect takes.
        {"a huge distance", Join(std::vector<float>(10, 1e9f), std::vector<float>(10, 3e9f)), 2e9, 10000},
        // Rounded up to three significant digits.
        {"an odd share", Ramp(10001, 0, 1), 0.5, 0.075},
        {"three digits, up", Ramp(10001, 0, 1.2345678f), 0.6, 0.0926},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<double> t = dcli::DefaultThickness(c.depths, c.focal_plane);
        ASSERT_TRUE(t.has_value());
        EXPECT_NEAR(*t, c.thickness, c.thickness * 1e-9);
        // Printed as it is used: the text reads back to the same double.
        EXPECT_EQ(std::strtod(dcli::ThicknessText(*t).c_str(), nullptr), *t) << dcli::ThicknessText(*t);
    }
}

TEST(DefaultThickness, TheFocusedPixelIsSharp) {
    // The effect keeps a pixel sharp while T > |depth - F|: a click's depth
    // comes to two decimals, and every pixel at that depth is sharp.
    for (const float at : {0.0f, 0.004999f, 1.2345f, 17.999f, 3000.123f}) {
        SCOPED_TRACE(at);
        std::vector<float> depths = Join(std::vector<float>(900, at), Ramp(100, -10000, 10000));
        const double shown = std::round(double(at) * 100) / 100;
        const std::optional<double> t = dcli::DefaultThickness(depths, shown);
        ASSERT_TRUE(t.has_value());
        EXPECT_GT(float(*t), float(std::fabs(double(at) - shown)));
    }
}

TEST(DefaultThickness, NoneWithoutAFiniteDepthOrPlane) {
    EXPECT_FALSE(dcli::DefaultThickness({}, 5).has_value());
    EXPECT_FALSE(dcli::DefaultThickness(std::vector<float>{kInf, -kInf, kNaN}, 5).has_value());
    EXPECT_FALSE(dcli::DefaultThickness(Ramp(10, 0, 1), kNaN).has_value());
    EXPECT_FALSE(dcli::DefaultThickness(Ramp(10, 0, 1), double(kInf)).has_value());
}

// A 4K frame is read from a sample of its pixels: the value is the exact
// percentile's to a few thousandths, and the same every time.
TEST(DefaultThickness, ALargeFrameFromASample) {
    std::vector<float> depths(size_t(3840) * 2160);
    unsigned state = 1;
    for (float& d : depths) {
        state = state * 1664525u + 1013904223u;
        d = 1 + 99 * float(state >> 8) / float(1u << 24);
    }
    const double t = dcli::DefaultThickness(depths, 40).value();
    std::vector<double> g;
    for (const float d : depths) g.push_back(std::fabs(double(d) - 40));
    std::nth_element(g.begin(), g.begin() + std::ptrdiff_t(double(g.size() - 1) * 0.15), g.end());
    EXPECT_NEAR(t, g[size_t(double(g.size() - 1) * 0.15)], 0.01 * t);
    EXPECT_EQ(dcli::DefaultThickness(depths, 40).value(), t);
}

TEST(FiniteDepthRange, LeavesOutWhatIsNoDepth) {
    EXPECT_EQ(dcli::FiniteDepthRange(std::vector<float>{kInf, 3.f, kNaN, -2.5f, 400.f, -kInf}),
              std::make_pair(-2.5f, 400.f));
    EXPECT_FALSE(dcli::FiniteDepthRange(std::vector<float>{kInf, kNaN}).has_value());
    EXPECT_FALSE(dcli::FiniteDepthRange({}).has_value());
}

}  // namespace
