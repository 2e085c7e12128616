// A picture as the image library reads and writes it, for tests to hold the
// command's files against: its header and every sample as floats, pixel
// after pixel.
#pragma once

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_kv {

struct LibraryImage {
    OIIO::ImageSpec ispec;
    std::vector<float> px;
    float at(int x, int y, int c) const {
        return px[(size_t(y) * size_t(ispec.width) + size_t(x)) * size_t(ispec.nchannels) + size_t(c)];
    }
};

// The file read to its last pixel; nullopt, with the library's complaint in
// *error, when it does not open or read.
inline std::optional<LibraryImage> TryReadWithLibrary(const std::string& path, std::string* error = nullptr) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        if (error) *error = OIIO::geterror();
        return std::nullopt;
    }
    LibraryImage r;
    r.ispec = in->spec();
    r.px.resize(size_t(r.ispec.width) * size_t(r.ispec.height) * size_t(r.ispec.nchannels));
    if (!in->read_image(0, 0, 0, r.ispec.nchannels, OIIO::TypeDesc::FLOAT, r.px.data())) {
        if (error) *error = in->geterror();
        return std::nullopt;
    }
    return r;
}

// A file that does not open or read is a test failure (and an empty image).
inline LibraryImage ReadWithLibrary(const std::string& path) {
    std::string error;
    std::optional<LibraryImage> r = TryReadWithLibrary(path, &error);
    EXPECT_TRUE(r) << path << ": " << error;
    return r ? std::move(*r) : LibraryImage{};
}

// The file is an image the library reads to its last pixel.
inline bool ReadsWhole(const std::string& path) { return TryReadWithLibrary(path).has_value(); }

// `px`, floats pixel after pixel, written as the library writes a file of
// `ispec`; a file it does not write is a test failure.
inline void WriteWithLibrary(const std::string& path, const OIIO::ImageSpec& ispec, const std::vector<float>& px) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path << ": " << OIIO::geterror();
    ASSERT_TRUE(out->open(path, ispec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
}

// The same with every sample given as value(x, y, channel).
inline void WriteWithLibrary(const std::string& path, const OIIO::ImageSpec& ispec,
                             const std::function<float(int, int, int)>& value) {
    std::vector<float> px;
    px.reserve(size_t(ispec.width) * size_t(ispec.height) * size_t(ispec.nchannels));
    for (int y = 0; y < ispec.height; ++y)
        for (int x = 0; x < ispec.width; ++x)
            for (int c = 0; c < ispec.nchannels; ++c) px.push_back(value(x, y, c));
    WriteWithLibrary(path, ispec, px);
}

}  // namespace testing_kv
