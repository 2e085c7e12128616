// The command's end-to-end tests' pictures: images made channel by channel
// in bands of depth, and how sharp or blurred a band of an output is.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "effect/version.h"
#include "tests/support/command.h"
#include "tests/support/library_image.h"
#include "tests/support/spawn.h"
#include "tests/support/time_bound.h"

namespace cli_files {

namespace fs = std::filesystem;
using namespace testing_kv;

// An image given channel by channel: value(x, y, channel index).
struct Made {
    int width = 32, height = 16;
    std::vector<std::string> channels{"R", "G", "B", "A"};
    OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT;
    std::function<float(int, int, int)> value;
};

inline void Write(const std::string& path, const Made& m) {
    OIIO::ImageSpec ispec(m.width, m.height, int(m.channels.size()), m.type);
    ispec.channelnames = m.channels;
    ispec.alpha_channel = -1;
    for (size_t c = 0; c < m.channels.size(); ++c)
        if (m.channels[c] == "A") ispec.alpha_channel = int(c);
    WriteWithLibrary(path, ispec, m.value);
}

// A fine pattern, so a blur shows: checks of 2 pixels, different per channel.
inline float Pattern(int x, int y, int c) {
    const bool on = ((x >> 1) + (y >> 1) + c) % 2 == 0;
    return on ? 0.9f : 0.1f;
}

// Mean absolute difference of horizontal neighbours (red) over columns
// [x0, x1), rows with a margin: high for the sharp pattern, low when blurred.
inline double Sharpness(const LibraryImage& r, int x0, int x1) {
    double sum = 0;
    int n = 0;
    for (int y = 4; y < r.ispec.height - 4; ++y)
        for (int x = x0; x + 1 < x1; ++x, ++n) sum += std::fabs(r.at(x + 1, y, 0) - r.at(x, y, 0));
    return sum / n;
}

// Columns [x0, x1) of `out` are as sharp as the pattern: in focus.
inline void ExpectSharp(const LibraryImage& out, int x0, int x1) {
    LibraryImage pattern;
    pattern.ispec = OIIO::ImageSpec(x1, 16, 1, OIIO::TypeDesc::FLOAT);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < x1; ++x) pattern.px.push_back(Pattern(x, y, 0));
    EXPECT_GT(Sharpness(out, x0, x1), 0.95 * Sharpness(pattern, x0, x1)) << "columns " << x0 << " to " << x1;
}
inline void ExpectBlurred(const LibraryImage& out, int x0, int x1) {
    EXPECT_LT(Sharpness(out, x0, x1), 0.1) << "columns " << x0 << " to " << x1;  // the pattern's is 0.37
}

// Depth by bands of `band` columns: band i at depths[i].
inline std::function<float(int, int, int)> Bands(std::vector<float> depths, int band) {
    return [=](int x, int, int) { return depths[size_t(std::min(x / band, int(depths.size()) - 1))]; };
}

// Colour channels from the pattern and the last channel as depth in bands.
inline Made Layered(const std::string& depth_name, std::vector<float> depths, int band) {
    Made m;
    m.width = band * int(depths.size());
    m.channels = {"R", "G", "B", "A", depth_name};
    auto depth = Bands(depths, band);
    m.value = [=](int x, int y, int c) { return c == 4 ? depth(x, y, c) : c == 3 ? 1.f : Pattern(x, y, c); };
    return m;
}

// A Blender multilayer frame: the colour in ViewLayer.Combined, the depth in
// ViewLayer.Depth.Z by bands.
inline Made Blender(std::vector<float> depths, int band) {
    Made m = Layered("ViewLayer.Depth.Z", std::move(depths), band);
    m.channels = {"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B", "ViewLayer.Combined.A",
                  "ViewLayer.Depth.Z"};
    return m;
}

inline const std::vector<std::string> kFocus = {"--focal-plane", "10", "--thickness", "1", "--max-radius", "6"};

inline std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more = kFocus) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

}  // namespace cli_files
