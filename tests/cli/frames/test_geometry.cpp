// Where pictures lie (cli/frames/geometry): depth placed by its window, the
// room a layered render grows into, the output's windows at each scale, and
// stored channels padded onto a grown window.
#include <gtest/gtest.h>

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfPartType.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/exr/exr.h"
#include "cli/frames/geometry.h"

namespace {

using dcli::Box;
using dcli::Margins;
// What a depth sample reads where no depth was given: infinitely far.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A plane over `b` whose sample at (x, y) of the file is 1000 y + x.
dcli::Plane Numbered(const Box& b) {
    // Each value names its own place in the file, not in the box, so a sample moved by one pixel
    // shows up as a wrong number. At 4,2 it is 2004, and at -7,13 it is 12993. Whole numbers this
    // small are exact in a float, which lets the test compare with EXPECT_EQ.
    dcli::Plane p(size_t(b.w) * size_t(b.h));
    for (int y = 0; y < b.h; ++y)
        for (int x = 0; x < b.w; ++x) p[size_t(y) * size_t(b.w) + size_t(x)] = float(1000 * (b.y + y) + b.x + x);
    return p;
}

TEST(FramePlacement, DepthIsPlacedByItsWindowAndTheRestIsFar) {
    const struct {
        const char* what;
        Box from, to;
        // The target's pixels less the overlap. For the corner row, columns 4 and 5 and rows 2 and
        // 3 are shared, so 4 of 24 are covered; off the origin, columns -6 to -4 and rows 14 to 16
        // are shared, 9 of 16.
        size_t uncovered;
    } cases[] = {
        {"the same window", {0, 0, 6, 4}, {0, 0, 6, 4}, 0},
        {"a display window around the data", {-2, -1, 10, 6}, {0, 0, 6, 4}, 0},
        {"a smaller depth inside", {1, 1, 3, 2}, {0, 0, 6, 4}, 24 - 6},
        {"overlapping a corner", {4, 2, 5, 5}, {0, 0, 6, 4}, 24 - 4},
        {"off the origin, both", {-7, 13, 4, 4}, {-6, 14, 4, 4}, 16 - 9},
        {"nowhere near", {100, 100, 3, 3}, {0, 0, 6, 4}, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dcli::Plane placed;
        // The plane goes in empty, so the call has to size it to the target window as well as
        // count what stayed uncovered.
        EXPECT_EQ(dcli::PlaceByWindow(Numbered(c.from), c.from, placed, c.to), c.uncovered);
        ASSERT_EQ(placed.size(), size_t(c.to.w) * size_t(c.to.h));
        for (int y = 0; y < c.to.h; ++y)
            for (int x = 0; x < c.to.w; ++x) {
                // Both windows are compared in the file's coordinates, so the target's own corner
                // is added first.
                const int fx = c.to.x + x, fy = c.to.y + y;
                // The right and bottom edges are exclusive: a box at 4 that is 5 wide ends with
                // column 8.
                const bool inside = fx >= c.from.x && fx < c.from.x + c.from.w && fy >= c.from.y && fy < c.from.y + c.from.h;
                EXPECT_EQ(placed[size_t(y) * size_t(c.to.w) + size_t(x)], inside ? float(1000 * fy + fx) : kInf)
                    << "at " << fx << "," << fy;
            }
    }
}

// A frame of one OpenEXR part of these windows (headers only, as read).
dcli::Frame FrameOf(const Box& display, const Box& data, bool deep = false) {
    dcli::Frame f;
    f.exr = std::make_shared<dcli::ExrFile>();
    Imf::Header h(dcli::Box2iOf(display), dcli::Box2iOf(data));
    // The type is what marks a part as deep. A deep part is expected to get no room even where its
    // display window is larger than its data.
    h.setType(deep ? Imf::DEEPSCANLINE : Imf::SCANLINEIMAGE);
    f.exr->headers.push_back(h);
    return f;
}

dcli::Picture PictureOn(const Box& data) {
    dcli::Picture p;
    p.x = data.x, p.y = data.y, p.width = data.w, p.height = data.h;
    return p;
}

// Margins run left, top, right, bottom, and none goes below zero. With data from -4 to 36 across a
// display window of 0 to 32, left and right would both be -4 and become 0, while the bottom keeps
// 32 - 16 = 16.
TEST(FrameGrowth, TheRoomIsTheDisplayWindowAroundTheData) {
    const struct {
        const char* what;
        dcli::Frame frame;
        Box data;
        Margins room;
    } cases[] = {
        {"a display window 8 and 4 beyond", FrameOf({-8, -4, 80, 40}, {0, 0, 64, 32}), {0, 0, 64, 32}, {8, 4, 8, 4}},
        {"a data window off to one side", FrameOf({0, 0, 100, 50}, {70, 10, 20, 30}), {70, 10, 20, 30}, {70, 10, 10, 10}},
        {"the same windows", FrameOf({0, 0, 64, 32}, {0, 0, 64, 32}), {0, 0, 64, 32}, {}},
        {"a data window past the display window", FrameOf({0, 0, 32, 32}, {-4, -4, 40, 20}), {-4, -4, 40, 20},
         {0, 0, 0, 16}},
        {"a deep part", FrameOf({-8, -4, 80, 40}, {0, 0, 64, 32}, true), {0, 0, 64, 32}, {}},
        {"a flat picture", dcli::Frame{}, {0, 0, 64, 32}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dcli::RoomAround(c.frame, PictureOn(c.data)), c.room);
    }
    // Unequal margins show that each side grows by its own: the corner moves by 8 and 4, the width
    // becomes 64 + 8 + 2 and the height 32 + 4 + 1.
    EXPECT_EQ(dcli::Grown({0, 0, 64, 32}, {8, 4, 2, 1}), (Box{-8, -4, 74, 37}));
}

// Corners are divided toward zero for both windows, negative ones included: at a quarter, -7
// becomes -1 and -9 becomes -2, where rounding down would give -2 and -3.
TEST(FrameGrowth, TheOutputsWindowsAreTheRendersAtItsScale) {
    const struct {
        const char* what;
        Box window;  // the render's, at full scale
        uint32_t den;
        Box display;
        Box data_out, display_out;
    } cases[] = {
        {"full scale", {0, 0, 64, 32}, 1, {-8, -4, 80, 40}, {0, 0, 64, 32}, {-8, -4, 80, 40}},
        {"a layered canvas grown into the display window", {-8, -4, 80, 40}, 1, {-8, -4, 80, 40},
         {-8, -4, 80, 40}, {-8, -4, 80, 40}},
        {"half scale", {20, 10, 480, 270}, 2, {0, 0, 520, 300}, {10, 5, 240, 135}, {0, 0, 260, 150}},
        // An odd size: the picture truncated, the display window rounded up
        // (its windows had been divided by 3, worked out from the sizes).
        {"half scale, odd sizes", {0, 0, 481, 271}, 2, {0, 0, 481, 271}, {0, 0, 240, 135}, {0, 0, 241, 136}},
        {"quarter scale, odd sizes", {0, 0, 241, 135}, 4, {0, 0, 241, 135}, {0, 0, 60, 33}, {0, 0, 61, 34}},
        {"quarter scale off the origin", {-7, 13, 40, 20}, 4, {-9, 11, 44, 24}, {-1, 3, 10, 5}, {-2, 2, 11, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = std::make_shared<kvhost::Image>(kvhost::ScaledLength(c.window.w, 1, c.den),
                                                           kvhost::ScaledLength(c.window.h, 1, c.den), 32);
        const dcli::OutputWindows out = dcli::OutputWindowsOf({image, c.window, {1, c.den, 1, c.den}}, c.display);
        EXPECT_EQ(out.data, c.data_out) << out.data.Text();
        EXPECT_EQ(out.display, c.display_out) << out.display.Text();
    }
}

TEST(FrameGrowth, StoredChannelsArePaddedOntoTheGrownWindow) {
    // The grown window adds two columns on the left and one on the right, and one row above and
    // below, so 18 of its 24 samples lie outside.
    const Box from{0, 0, 3, 2}, to{-2, -1, 6, 4};
    const struct {
        const char* what;
        Imf::PixelType type;
        bool depth;
        // Colour is padded with zero and depth with positive infinity, whose bits differ between
        // half and float.
        uint32_t outside;  // the bits of every sample outside `from`
    } cases[] = {
        {"half colour", Imf::HALF, false, 0},
        {"float colour", Imf::FLOAT, false, 0},
        {"whole numbers", Imf::UINT, false, 0},
        {"half depth", Imf::HALF, true, 0x7c00u},
        {"float depth", Imf::FLOAT, true, 0x7f800000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t bytes = c.type == Imf::HALF ? 2 : 4;
        std::vector<char> in(size_t(from.w) * size_t(from.h) * bytes);
        // No byte is zero and no two are alike, so a stored sample can't pass for padding or for
        // its neighbour.
        for (size_t i = 0; i < in.size(); ++i) in[i] = char(i + 1);
        const std::vector<char> out = dcli::Padded(in, c.type, c.depth, from, to);
        ASSERT_EQ(out.size(), size_t(to.w) * size_t(to.h) * bytes);
        for (int y = 0; y < to.h; ++y)
            for (int x = 0; x < to.w; ++x) {
                const int fx = to.x + x, fy = to.y + y;
                // The sample at 0,0 of the file sits at column 2, row 1 of the grown window: index
                // 1 * 6 + 2 = 8, or byte 16 for half.
                const char* at = out.data() + (size_t(y) * size_t(to.w) + size_t(x)) * bytes;
                if (fx >= from.x && fx < from.x + from.w && fy >= from.y && fy < from.y + from.h) {
                    // Compared as raw bytes, because padding must move stored samples without
                    // converting them.
                    EXPECT_EQ(std::memcmp(at, in.data() + (size_t(fy - from.y) * size_t(from.w) + size_t(fx - from.x)) * bytes,
                                          bytes),
                              0)
                        << "inside at " << fx << "," << fy;
                } else {
                    // Cleared first because a half fills just two of the four bytes; the rest must
                    // be zero for the comparison.
                    uint32_t bits = 0;
                    std::memcpy(&bits, at, bytes);
                    EXPECT_EQ(bits, c.outside) << "outside at " << fx << "," << fy;
                }
            }
    }
}

}  // namespace
