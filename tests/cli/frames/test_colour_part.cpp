// The output part of just the rendered colour of a view (ColourPart,
// cli/frames/write_exr.h): its windows at each scale and grown by a layered
// render, and each channel in the type the input stored it in.
#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfHeader.h>

#include <memory>
#include <string>

#include "cli/exr/exr.h"
#include "cli/frames/geometry.h"
#include "cli/frames/write_exr.h"

namespace {

using dcli::Box;

// Two rounding rules meet here: the render's window has its size truncated, the display window has
// it rounded up. At half scale 61 x 41 gives a data window of 30 x 20 inside a display window of
// 31 x 21, so the display window still covers the odd last column and row.
TEST(ColourPart, ItsWindowsAreTheRendersAtItsScale) {
    const struct {
        const char* what;
        bool exr;       // the input an OpenEXR file (else a flat picture)
        Box display;    // the input's, for an OpenEXR input
        Box data;       // the view's data window
        Box window;     // the render's, at full scale
        uint32_t den;
        Box data_out, display_out;
    } cases[] = {
        {"a flat picture", false, {}, {0, 0, 60, 40}, {0, 0, 60, 40}, 1, {0, 0, 60, 40}, {0, 0, 60, 40}},
        {"a flat picture at half scale", false, {}, {0, 0, 61, 41}, {0, 0, 61, 41}, 2, {0, 0, 30, 20}, {0, 0, 31, 21}},
        {"an EXR's windows", true, {-8, -4, 80, 40}, {0, 0, 64, 32}, {0, 0, 64, 32}, 1, {0, 0, 64, 32},
         {-8, -4, 80, 40}},
        {"an EXR at a quarter", true, {0, 0, 520, 300}, {20, 10, 480, 270}, {20, 10, 480, 270}, 4, {5, 2, 120, 67},
         {0, 0, 130, 75}},
        {"a layered canvas grown into the display window", true, {-8, -4, 80, 40}, {0, 0, 64, 32},
         {-8, -4, 80, 40}, 1, {-8, -4, 80, 40}, {-8, -4, 80, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dcli::Frame frame;
        dcli::Picture pic;
        pic.x = c.data.x, pic.y = c.data.y, pic.width = c.data.w, pic.height = c.data.h;
        pic.r = "R", pic.g = "G", pic.b = "B";
        // With no header to give a display window, a flat picture is expected to use its own size
        // instead, which is why those rows leave `display` empty.
        if (c.exr) {
            frame.exr = std::make_shared<dcli::ExrFile>();
            Imf::Header h(dcli::Box2iOf(c.display), dcli::Box2iOf(c.data));
            for (const char* n : {"R", "G", "B"}) h.channels().insert(n, Imf::Channel(Imf::HALF));
            frame.exr->headers.push_back(h);
        }
        // The image must already have the scaled size, since the render's window is passed at full
        // scale beside it. For 480 x 270 at a quarter that is 120 x 67, the 67.5 rows cut down.
        const auto image = std::make_shared<kvhost::Image>(kvhost::ScaledLength(c.window.w, 1, c.den),
                                                           kvhost::ScaledLength(c.window.h, 1, c.den), 32);
        // The window passed is the render's and not the picture's. In the layered row the picture
        // is 64 x 32 at 0,0 but the part must span 80 x 40 at -8,-4.
        const dcli::ExrPartOut part = dcli::ColourPart(frame, pic, {image, c.window, {1, c.den, 1, c.den}}, false);
        EXPECT_EQ(dcli::BoxOf(part.header.dataWindow()), c.data_out) << dcli::BoxOf(part.header.dataWindow()).Text();
        EXPECT_EQ(dcli::BoxOf(part.header.displayWindow()), c.display_out)
            << dcli::BoxOf(part.header.displayWindow()).Text();
        EXPECT_EQ(part.given.size(), 3u);
        // The samples handed over are as wide as the scaled image, so they fit the data window
        // checked above.
        EXPECT_EQ(part.given.at("R").width, image->width());
    }
}

// Half and float pass through unchanged. Integer samples have to change: 8 and 16 bits from a flat
// picture become half, while whole numbers in an OpenEXR file become float.
TEST(ColourPart, EachChannelKeepsTheTypeTheInputStoredItIn) {
    const struct {
        const char* what;
        bool exr;
        dcli::SampleType flat;  // a flat input's samples
        // Read just for the rows with `exr` set, where it goes into the header; in the flat rows
        // it has no effect on the result.
        Imf::PixelType stored;  // an OpenEXR input's colour
        bool alpha, several;
        Imf::PixelType type;
    } cases[] = {
        {"a flat float picture", false, dcli::SampleType::Float, Imf::HALF, false, false, Imf::FLOAT},
        {"a flat 16-bit picture becomes half", false, dcli::SampleType::U16, Imf::HALF, true, false, Imf::HALF},
        {"a flat 8-bit picture becomes half", false, dcli::SampleType::U8, Imf::HALF, false, false, Imf::HALF},
        {"half stays half", true, dcli::SampleType::Half, Imf::HALF, true, false, Imf::HALF},
        {"float stays float", true, dcli::SampleType::Float, Imf::FLOAT, false, true, Imf::FLOAT},
        {"whole numbers become float", true, dcli::SampleType::Float, Imf::UINT, false, false, Imf::FLOAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dcli::Frame frame;
        dcli::Picture pic;
        pic.width = 8, pic.height = 6, pic.type = c.flat, pic.has_alpha = c.alpha, pic.view = "left";
        pic.r = "R", pic.g = "G", pic.b = "B", pic.a = c.alpha ? "A" : "";
        if (c.exr) {
            frame.exr = std::make_shared<dcli::ExrFile>();
            Imf::Header h(8, 6);
            // The header gets an A channel even when the picture has no alpha. The count below
            // then shows that the picture's alpha decides what is written, not the channels the
            // file happens to hold.
            for (const char* n : {"R", "G", "B", "A"}) h.channels().insert(n, Imf::Channel(c.stored));
            frame.exr->headers.push_back(h);
        }
        const auto image = std::make_shared<kvhost::Image>(8, 6, 32);
        const dcli::ExrPartOut part = dcli::ColourPart(frame, pic, {image, {0, 0, 8, 6}, {}}, c.several);
        size_t channels = 0;
        // ChannelList has no size to ask for, so the loop counts the channels while it checks each
        // type.
        for (auto ch = part.header.channels().begin(); ch != part.header.channels().end(); ++ch, ++channels)
            EXPECT_EQ(ch.channel().type, c.type) << ch.name();
        EXPECT_EQ(channels, c.alpha ? 4u : 3u);
        // The picture names its view "left" in every row, yet the header carries a view just when
        // the last argument says there are several.
        EXPECT_EQ(part.header.hasView(), c.several);
    }
}

}  // namespace
