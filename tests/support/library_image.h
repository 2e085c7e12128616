// A picture as the image library reads it, for tests to hold the command's
// files against: its header and every sample as floats, pixel after pixel.
#pragma once

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

struct LibraryImage {
    OIIO::ImageSpec ispec;
    std::vector<float> px;
    float at(int x, int y, int c) const {
        return px[(size_t(y) * size_t(ispec.width) + size_t(x)) * size_t(ispec.nchannels) + size_t(c)];
    }
};

// A file that does not open or read is a test failure (and an empty image).
inline LibraryImage ReadWithLibrary(const std::string& path) {
    LibraryImage r;
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
    if (!in) return r;
    r.ispec = in->spec();
    r.px.resize(size_t(r.ispec.width) * size_t(r.ispec.height) * size_t(r.ispec.nchannels));
    EXPECT_TRUE(in->read_image(0, 0, 0, r.ispec.nchannels, OIIO::TypeDesc::FLOAT, r.px.data())) << path;
    return r;
}
