// The thin lens's CoC against its formula, r = f^2 / (2N) * (W / sensor) *
// |1/s - 1/z|, at chosen depths, and the values it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "cli/lens/coc.h"

using namespace dcli::lens;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 100 mm, f/1.4, a 36 mm sensor, focus at 4 m, 960 px: 95.238 px * m.
ThinLens Street() {
    ThinLens l;
    l.focal_length_mm = 100.0, l.fstop = 1.4, l.sensor_width_mm = 36.0, l.focus_distance = 4.0;
    return l;
}

TEST(LensCoc, TheLawAtChosenDepths) {
    const CocLaw law(Street(), 960);
    const double k = 0.1 * 0.1 / 2.8 * 960 / 0.036;
    EXPECT_NEAR(law.k_metres(), 95.238095, 1e-5);
    struct Case {
        double z, coc;  // signed: below 0 in front of the focus
    };
    for (const Case& c : {Case{1.6, -k * (1 / 1.6 - 0.25)}, Case{2.0, -k * 0.25}, Case{3.9, -k * (1 / 3.9 - 0.25)},
                          Case{4.0, 0.0}, Case{4.1, k * (0.25 - 1 / 4.1)}, Case{8.0, k * 0.125}, Case{40.0, k * 0.225},
                          Case{1e10, k * (0.25 - 1e-10)}})
        EXPECT_NEAR(law.Signed(c.z), c.coc, 1e-9) << "z " << c.z;
    // Steeper in front than behind: half a metre either side of the focus.
    EXPECT_GT(std::fabs(law.Signed(3.5)), std::fabs(law.Signed(4.5)) * 1.2);
    // Infinity, and depths that are no depth, lie infinitely far.
    for (double z : {kInf, 0.0, -3.0, kNaN}) EXPECT_DOUBLE_EQ(law.Signed(z), k / 4.0) << z;
    EXPECT_DOUBLE_EQ(law.at_infinity(), k / 4.0);
}

TEST(LensCoc, TheDepthsUnitAndThePicturesWidth) {
    ThinLens cm = Street();
    cm.metres_per_unit = 0.01, cm.focus_distance = 400.0;
    const CocLaw in_cm(cm, 960), in_m(Street(), 960), wide(Street(), 1920);
    for (double z : {1.6, 2.5, 7.0, 100.0}) {
        EXPECT_NEAR(in_cm.Signed(z * 100.0), in_m.Signed(z), 1e-9) << z;
        EXPECT_NEAR(wide.Signed(z), 2.0 * in_m.Signed(z), 1e-9) << z;
    }
}

TEST(LensCoc, RefusesWhatIsNoLens) {
    struct Case {
        const char* what;
        void (*spoil)(ThinLens&);
    };
    const Case cases[] = {
        {"f-stop 0", [](ThinLens& l) { l.fstop = 0; }},
        {"f-stop -2", [](ThinLens& l) { l.fstop = -2; }},
        {"f-stop NaN", [](ThinLens& l) { l.fstop = kNaN; }},
        {"f-stop inf", [](ThinLens& l) { l.fstop = kInf; }},
        {"focal length 0", [](ThinLens& l) { l.focal_length_mm = 0; }},
        {"focal length -50", [](ThinLens& l) { l.focal_length_mm = -50; }},
        {"focal length NaN", [](ThinLens& l) { l.focal_length_mm = kNaN; }},
        {"sensor 0", [](ThinLens& l) { l.sensor_width_mm = 0; }},
        {"focus 0", [](ThinLens& l) { l.focus_distance = 0; }},
        {"focus NaN", [](ThinLens& l) { l.focus_distance = kNaN; }},
        {"unit 0", [](ThinLens& l) { l.metres_per_unit = 0; }},
    };
    for (const Case& c : cases) {
        ThinLens l = Street();
        c.spoil(l);
        EXPECT_THROW(CocLaw(l, 960), std::invalid_argument) << c.what;
    }
    // Focus at infinity is a lens: nothing is behind it.
    ThinLens l = Street();
    l.focus_distance = kInf;
    EXPECT_NEAR(CocLaw(l, 960).Signed(8.0), -95.238095 / 8.0, 1e-5);
}

}  // namespace
