// A separate depth picture placed on the colour (DepthFromFile,
// cli/frames/depth.h): on the data window or the display window by its
// size, resampled when asked, refused otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/codecs/raster.h"
#include "cli/frames/depth.h"
#include "cli/frames/geometry.h"
#include "tests/support/folder.h"

namespace {

using dcli::Box;
using FramesDepth = testing_kv::FolderTest;

// A float grey TIFF, w x h, whose sample at (x, y) is 1000 y + x.
void WriteDepth(const std::string& path, int w, int h) {
    dcli::Raster r;
    r.width = w, r.height = h, r.channels = 1, r.type = dcli::SampleType::Float, r.names = {"Y"};
    r.pixels.resize(r.RowBytes() * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = float(1000 * y + x);
            std::memcpy(r.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 4, &v, 4);
        }
    dcli::WriteThroughTemporary(path, [&](dcli::FileSink& sink) { dcli::WriteRaster(sink, path, "tiff", r, {}); });
}

TEST_F(FramesDepth, ASeparateDepthLiesOnTheWindowItsSizeIs) {
    const dcli::Geometry colour{{4, 2, 6, 3}, {0, 0, 12, 8}, 1.f};  // data inside display
    const struct {
        const char* what;
        int w, h;
        bool resample;
        // Where the data window's corner lies in the file (its sample
        // 1000 y + x there); none: refused.
        std::optional<std::pair<int, int>> offset;
        std::pair<int, int> scale{1, 1};            // the file's pixels a colour pixel steps over
    } cases[] = {
        {"the data window's size", 6, 3, false, std::pair{0, 0}},
        {"the display window's size: placed by it", 12, 8, false, std::pair{4, 2}},
        {"another size, resampled by the nearest sample", 12, 6, true, std::pair{1, 1}, {2, 2}},
        {"another size, refused", 7, 3, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = P("depth.tif");
        WriteDepth(path, c.w, c.h);
        dcli::Picture pic;
        pic.x = 4, pic.y = 2, pic.width = 6, pic.height = 3;
        dcli::DepthOptions opt;
        opt.file = path;
        opt.resample = c.resample;
        if (!c.offset) {
            try {
                dcli::DepthFromFile(pic, colour, "", opt, nullptr);
                ADD_FAILURE() << "placed";
            } catch (const dcli::Error& e) {
                EXPECT_NE(std::string(e.what()).find("depth is 7x3 but the image is 6x3 at 4,2"), std::string::npos)
                    << e.what();
            }
            continue;
        }
        dcli::DepthFromFile(pic, colour, "", opt, nullptr);
        ASSERT_EQ(pic.depth.size(), 18u);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 6; ++x) {
                const int fx = c.offset->first + x * c.scale.first, fy = c.offset->second + y * c.scale.second;
                EXPECT_EQ(pic.depth[size_t(y) * 6 + size_t(x)], float(1000 * fy + fx)) << x << "," << y;
            }
        EXPECT_EQ(pic.depth_source, path + ": Y");  // a grey picture's channel
    }
}

}  // namespace
