// From depth to blur amount, level and weights; fixed-point sample positions.
#include <cmath>
#include <cstring>
#include <limits>

#include "render/blur.h"
#include "render/render.h"
#include "tests/support/fixture.h"

using namespace testing_kv;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class Mapping : public DirectCallTest {
protected:
    // Writes the scale fractions into the record that in() hands to the kv functions. They stay
    // until the next call, so the clamp test sets them again for each row.
    void SetScale(int32_t xn, uint32_t xd, int32_t yn, uint32_t yd) {
        in()->scale_x_num = xn;
        in()->scale_x_den = xd;
        in()->scale_y_num = yn;
        in()->scale_y_den = yd;
    }
};

struct AmountCase {
    const char* what;
    float depth;
    double focal, thickness, bias;
    double amount;
};

TEST(BlurAmount, SharpWithinTheThicknessFullBeyondTwiceAndShapedBetween) {
    const double b0 = kv::BiasFromFocalBias(0), b50 = kv::BiasFromFocalBias(50),
                 b100 = kv::BiasFromFocalBias(100);
    // With g = |depth - focal| and T the thickness, the linear ramp from T to 2T is (g - T) / T:
    // depth 12.5 gives (2.5 - 2) / 2 = 0.25. At thickness 0 on the plane the sharp and the full
    // condition both hold, and full must win. A depth that is not finite and a NaN thickness also
    // give full blur.
    const AmountCase cases[] = {
        {"on the plane", 10, 10, 2, 0.5, 0},
        {"g = T is still sharp", 12, 10, 2, 0.5, 0},
        {"g = T below the plane", 8, 10, 2, 0.5, 0},
        {"g = 2T is full", 14, 10, 2, 0.5, 1},
        {"far beyond", 1000, 10, 2, 0.5, 1},
        {"thickness 0 on the plane", 10, 10, 0, 0.5, 1},
        {"thickness 0 off the plane", 10.5f, 10, 0, 0.5, 1},
        {"NaN depth", kNaN, 10, 2, 0.5, 1},
        {"infinite depth", kInf, 10, 2, 0.5, 1},
        {"minus infinite depth", -kInf, 10, 2, 0.5, 1},
        {"NaN thickness", 10, 10, double(kNaN), 0.5, 1},
        {"bias 50 is linear, quarter", 12.5f, 10, 2, b50, 0.25},
        {"bias 50 is linear, half", 13, 10, 2, b50, 0.5},
        {"bias 0 raises early", 13, 10, 2, b0, 0.8},
        {"bias 100 keeps low", 13, 10, 2, b100, 0.2},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(kv::BlurAmount(c.depth, c.focal, c.thickness, c.bias), c.amount, 1e-6)
            << c.what;
        const int32_t q = kv::BlurAmount8(c.depth, c.focal, c.thickness, c.bias);
        // One step of tolerance accepts rounding as well as truncation: 0.25 * 255 = 63.75 may
        // become 63 or 64.
        EXPECT_NEAR(q, c.amount * 255, 1.0) << c.what;
    }
}

TEST(BlurAmount, QuantizedAmountStaysInRangeForAnyInput) {
    // Nine values in each of four places make 6561 combinations, many of which overflow or are not
    // a number on the way. The result must still be 0 to 255, because such a value indexes the 256
    // entries of the level tables.
    const float depths[] = {0, 1, -1, 1e30f, -1e30f, kNaN, kInf, -kInf, 1e-30f};
    const double values[] = {0, 1, -1, 0.5, 1e-300, 1e300, double(kNaN), double(kInf),
                             -double(kInf)};
    for (float d : depths)
        for (double f : values)
            for (double t : values)
                for (double b : values) {
                    const int32_t q = kv::BlurAmount8(d, f, t, b);
                    ASSERT_TRUE(q >= 0 && q <= 255) << d << " " << f << " " << t << " " << b;
                }
}

TEST_F(Mapping, EightBitTablesMatchTheWorkedRows) {
    struct Row {
        int q, level, weight_this, weight_next;
    };
    // Radius 100 at scale 1 gives r = 100 * q / 255. For q 3, r = 1.176 and log2(2.176) = 1.122,
    // so level 1 and 0.122 * 256 = 31 after truncation. For q 1, r = 0.392 is below 1 and is used
    // as it is: 0.392 * 256 = 100.
    const Row rows[] = {
        {0, 0, 256, 0}, {1, 0, 156, 100}, {3, 1, 225, 31}, {128, 5, 83, 173}, {255, 6, 88, 168},
    };
    kv::LevelTables t{};
    ASSERT_EQ(kv::BuildLevelTables(in(), 100.f, 9, &t), 0);
    for (const auto& r : rows) {
        EXPECT_EQ(t.level[r.q], r.level) << "q " << r.q;
        EXPECT_EQ(t.weight_this[r.q], r.weight_this) << "q " << r.q;
        EXPECT_EQ(t.weight_next[r.q], r.weight_next) << "q " << r.q;
    }
    for (int q = 0; q < 256; ++q) {
        EXPECT_EQ(t.weight_this[q] + t.weight_next[q], 256) << q;
        // Only below the clamp is the weight a true fraction. At the top level it may hold the
        // whole remainder, so the range is not demanded there.
        if (t.level[q] < 9) { EXPECT_TRUE(t.weight_next[q] >= 0 && t.weight_next[q] < 256) << q; }
    }
}

TEST_F(Mapping, EightBitTablesClampTheLevelAtTheCount) {
    struct Case {
        const char* what;
        int32_t xn;
        uint32_t xd;
        float radius;
        int32_t count;
        int q, level;
    };
    const Case cases[] = {
        {"no levels: the input", 1, 1, 100, 0, 255, 0},
        {"clamped at 3", 1, 1, 100, 3, 255, 3},
        {"clamped at 3, q 128", 1, 1, 100, 3, 128, 3},
        {"below the clamp", 1, 1, 100, 6, 128, 5},
        {"half scale halves the radius", 1, 2, 100, 9, 255, 5},  // ln(51)/ln 2 = 5.67
        {"huge radius", 1, 1, 1e30f, 15, 1, 15},
        {"infinite radius", 1, 1, kInf, 15, 1, 15},
        {"negative scale is sharp", -1, 1, 100, 9, 255, 0},
    };
    for (const auto& c : cases) {
        SetScale(c.xn, c.xd, c.xn, c.xd);
        kv::LevelTables t{};
        ASSERT_EQ(kv::BuildLevelTables(in(), c.radius, c.count, &t), 0) << c.what;
        EXPECT_EQ(t.level[c.q], c.level) << c.what;
        // Runs over all 256 entries, so it also covers q 0 with an infinite radius, where a plain
        // product would be 0 * inf.
        for (int q = 0; q < 256; ++q) ASSERT_LE(t.level[q], c.count) << c.what;
    }
}

TEST_F(Mapping, FloatLevelsFollowTheSameRules) {
    struct Case {
        const char* what;
        float radius;
        int32_t count;
        float depth;  // focal plane 0, thickness 1, linear bias
        int level;
        float weight_next;
    };
    // Depth 5 is past twice the thickness, so r is the full radius: log2(101) = 6.658 gives level
    // 6 and 0.658. Depth 1.005 gives an amount of 0.005 and r = 0.5, which stays linear. In the
    // rows clamped at 4 and at 0, weight_next is what is left above the clamp, 6.658 - 4 = 2.658.
    const Case cases[] = {
        {"sharp", 100, 9, 0.5f, 0, 0},
        {"full radius", 100, 9, 5, 6, 0.658211f},
        {"r = 1 gives level 1, weight 0", 1, 9, 5, 1, 0},
        {"r = 3 gives level 2", 3, 9, 5, 2, 0},
        {"below 1 is linear", 100, 9, 1.005f, 0, 0.5f},
        {"clamped at the count", 100, 4, 5, 4, 2.658211f},
        {"no levels", 100, 0, 5, 0, 6.658211f},
        {"NaN depth is full", 100, 9, kNaN, 6, 0.658211f},
        {"infinite depth is full", 100, 9, kInf, 6, 0.658211f},
        {"infinite radius, sharp pixel", kInf, 9, 0.5f, 0, 0},
        {"infinite radius, far pixel", kInf, 9, 5, 9, 0},
    };
    for (const auto& c : cases) {
        const kv::LevelWeights w = kv::LevelForDepth(in(), 0.0, 1.0, 0.5, c.radius, c.count,
                                                     c.depth);
        EXPECT_EQ(w.level, c.level) << c.what;
        // A pixel at the clamp has no next level to blend with, so its weights are not compared.
        if (w.level < c.count) {
            EXPECT_NEAR(w.weight_next, c.weight_next, 1e-5) << c.what;
            EXPECT_FLOAT_EQ(w.weight_this, 1.0f - w.weight_next) << c.what;
        }
    }
}

TEST(FixedPos, ColumnsOfALevelTheOutputsSizeMapToThemselves) {
    for (int32_t n : {1, 3, 135, 1921, 7680, 8191}) {
        // The centre of column x lies at (x + 0.5) / n. For x = 2 that is 2.5 * 65536 = 163840,
        // less 32767 = 131073, or 2 * 65536 + 1. The high 16 bits are still x.
        const double inv = 1.0 / n;
        for (int32_t x : {0, 1, n / 2, n - 1})
            EXPECT_EQ(kv::FixedPos(n, (x + 0.5) * inv), x * 65536 + 1) << n << " " << x;
    }
}

TEST(FixedPos, OutOfRangeCoordinatesAreClampedNotUndefined) {
    struct Case {
        int32_t n;
        double t;
        kv::Fixed expected;
    };
    // The far positions must give the int32 limits themselves, not the limits less the 32767
    // offset, so the clamp has to hold for the final value.
    const Case cases[] = {
        {100, 1e12, INT32_MAX},
        {100, -1e12, INT32_MIN},
        {100, double(kNaN), 0},
        {100, double(kInf), INT32_MAX},
        {100, -0.5 / 100, -65536 / 2 - 32767},  // a = -0.5: trunc(-32768.5) - 32767
    };
    for (const auto& c : cases) EXPECT_EQ(kv::FixedPos(c.n, c.t), c.expected) << c.t;
}

}  // namespace

namespace {

// A world suite that makes records only: the sizes of any pyramid, also one
// far too large to allocate, without a byte of pixels.
struct SizeRecorder {
    static inline std::vector<std::pair<int32_t, int32_t>> made;
    static inline int disposed = 0;
    static int32_t New(void*, int32_t w, int32_t h, uint8_t, uint32_t, kv::EffectWorld* world) {
        made.emplace_back(w, h);
        // Only the size is filled in. The world owns no memory, so a test may drop it without
        // disposing of it.
        std::memset(world, 0, sizeof *world);
        world->width = w;
        world->height = h;
        return 0;
    }
    static int32_t Dispose(void*, kv::EffectWorld*) {
        ++disposed;
        return 0;
    }
    static int32_t Format(const kv::EffectWorld*, uint32_t* f) {
        *f = kv::kFormat8;
        return 0;
    }
};

const kv::WorldSuite kRecordingWorlds{SizeRecorder::New, SizeRecorder::Dispose,
                                      SizeRecorder::Format};

using Sizes = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(Mapping, LevelsHalveTheOutputWhileBothSidesExceedTwo) {
    struct Case {
        int32_t w, h;
        Sizes sizes;
    };
    // The halved side is compared with 2 before it is truncated: 5 / 2 = 2.5 still makes a 2 x 2
    // level, while 4 / 2 = 2 makes none. In the first row 1080 / 512 = 2.11 allows the ninth
    // level, 3 x 2, and 1080 / 1024 ends the chain.
    const Case cases[] = {
        {1920, 1080,
         {{960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16}, {15, 8}, {7, 4},
          {3, 2}}},
        {5, 5, {{2, 2}}},
        {4, 100, {}},
        {6, 7, {{3, 3}}},
        {0, 0, {}},
    };
    // BuildLevels is given no suite, so the recorder reaches it only through this registration,
    // which must come first.
    kvhost::HostProbe(*host).RegisterSuite(kv::kWorldSuite, kv::kWorldSuiteVersion, &kRecordingWorlds);
    for (const auto& c : cases) {
        SizeRecorder::made.clear();
        kv::EffectWorld output{};
        output.width = c.w;
        output.height = c.h;
        kv::EffectWorld levels[kv::kMaxLevels];
        // Starts at -1 so that a count of 0 must have been written by BuildLevels, as for the 4 x
        // 100 output.
        int32_t count = -1;
        ASSERT_EQ(kv::BuildLevels(in(), &host->out(), &output, 8, levels, &count), 0);
        EXPECT_EQ(SizeRecorder::made, c.sizes) << c.w << "x" << c.h;
        EXPECT_EQ(count, int32_t(c.sizes.size()));
        // Reset just before the call, so that only the disposals made by DisposeLevels are
        // counted.
        SizeRecorder::disposed = 0;
        EXPECT_EQ(kv::DisposeLevels(in(), &kRecordingWorlds, levels, count), 0);
        EXPECT_EQ(SizeRecorder::disposed, count);
    }
}

TEST_F(Mapping, NoSixteenthLevelIsEverMade) {
    kvhost::HostProbe(*host).RegisterSuite(kv::kWorldSuite, kv::kWorldSuiteVersion, &kRecordingWorlds);
    // 131074 is the smallest even side whose sixteenth halving, 131074 / 65536 = 2.00003, still
    // exceeds 2. Size alone would allow another level here, so it is the limit on the count that
    // stops at 15.
    for (int32_t side : {65537 * 2, 1 << 30, INT32_MAX}) {
        SizeRecorder::made.clear();
        kv::EffectWorld output{};
        output.width = output.height = side;
        kv::EffectWorld levels[kv::kMaxLevels];
        int32_t count = 0;
        ASSERT_EQ(kv::BuildLevels(in(), &host->out(), &output, 8, levels, &count), 0);
        EXPECT_EQ(count, 15) << side;
        ASSERT_EQ(SizeRecorder::made.size(), 15u);
        EXPECT_EQ(SizeRecorder::made.back().first, int32_t(side / 32768)) << side;
    }
}

}  // namespace
