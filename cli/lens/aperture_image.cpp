/*
 * Turns an image into kernels that spread a point of light over its shape and colours, one for
 * each quarter-pixel radius and orientation. The constructor sums the usable weights into a table,
 * works out channel shares and extents, then has Build make all the kernels. Build averages the
 * image over each pixel, rescales the channels and stores every row as its changes in value. At
 * only picks a finished kernel, while Picture reads the table directly.
 */
#include "cli/lens/aperture_image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cli/lens/levels.h"

namespace dcli::lens {

ImageAperture::ImageAperture(const ApertureImage& img, double squeeze)
    : width_(img.width), height_(img.height) {
    if (img.width <= 0 || img.height <= 0 || img.pixels.size() != size_t(img.width) * size_t(img.height))
        throw std::invalid_argument("the aperture image is empty");
    if (!(squeeze > 0.0 && std::isfinite(squeeze))) throw std::invalid_argument("the squeeze is a number above 0");
    // Negative and non-finite weights are none.
    double sum[3] = {0, 0, 0};
    for (const auto& p : img.pixels)
        for (int c = 0; c < 3; ++c)
            if (p[size_t(c)] > 0.f && std::isfinite(p[size_t(c)])) sum[c] += p[size_t(c)];
    const double total = sum[0] + sum[1] + sum[2];
    if (!(total > 0.0)) throw std::invalid_argument("the aperture image is all black");
    // Red, green and blue sums of 2, 1 and 0 give shares of 2, 1 and 0. Shares add up to 3, so
    // their mean, alpha's weight, is 1.
    for (int c = 0; c < 3; ++c) share_[c] = 3.0 * sum[c] / total;
    // The summed-area table of each channel over the image's pixels.
    const size_t w1 = size_t(width_) + 1;
    // Row 0 and column 0 stay zero, so the recurrence below reads its left and upper neighbours
    // without an edge test.
    sat_.assign(w1 * (size_t(height_) + 1) * 4, 0.0);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            const auto& p = img.pixels[size_t(y) * size_t(width_) + size_t(x)];
            double v[4];
            for (int c = 0; c < 3; ++c) v[c + 1] = p[size_t(c)] > 0.f && std::isfinite(p[size_t(c)]) ? p[size_t(c)] : 0.0;
            v[0] = (v[1] + v[2] + v[3]) / 3.0;
            for (int c = 0; c < 4; ++c) {
                const size_t i = ((size_t(y) + 1) * w1 + size_t(x) + 1) * 4 + size_t(c);
                sat_[i] = v[c] + sat_[i - 4] + sat_[i - w1 * 4] - sat_[i - w1 * 4 - 4];
            }
        }
    const double longer = std::max(width_, height_);
    half_w_ = double(width_) / longer / squeeze, half_h_ = double(height_) / longer;
    narrow_ = std::min(half_w_, half_h_);
    reach_ = std::hypot(half_w_, half_h_);
    // level_scale() reads narrow_, so the extents must be set first. Entry 0 of both tables stays
    // empty, and At does not return it.
    last_ = std::max(1L, long(std::ceil(SpreadRadius(level_scale()) * kPerPixel)));
    upright_.resize(size_t(last_) + 1);
    turned_.resize(size_t(last_) + 1);
    for (long q = 1; q <= last_; ++q) {
        upright_[size_t(q)] = Build(double(q) / kPerPixel, false);
        turned_[size_t(q)] = Build(double(q) / kPerPixel, true);
    }
}

// An r of 2.6 gives q = 10, the kernel for 2.5. Radii below the first kernel or past the last get
// the nearest one there is.
const ImageAperture::Radius& ImageAperture::At(double r, bool turned) const {
    long q = long(r * kPerPixel + 0.5);  // r >= 0: truncation rounds
    q = std::clamp(q, 1L, last_);
    return (turned ? turned_ : upright_)[size_t(q)];
}

// Because half a pixel is added before rounding up, the kernel's outermost rows and columns lie
// off the image and weigh nothing: at r half_w = 1, rx is 2 and that column begins at 1.5.
ImageAperture::Radius ImageAperture::Build(double r, bool turned) const {
    // The image spans [-r half_w, r half_w] x [-r half_h, r half_h]; a
    // kernel pixel (i, j) takes the image's average over its own square.
    const int rx = int(std::ceil(r * half_w_ + 0.5)), ry = int(std::ceil(r * half_h_ + 0.5));
    const size_t w1 = size_t(width_) + 1;
    // The table at a fractional point of the image (pixels), bilinearly.
    auto sat_at = [&](double x, double y, int c) {
        // Clamping makes whatever lies off the image add nothing. The cell index stops at the last
        // pixel so that x0 + 1 stays within the table; at x = width_ the fraction is then 1.
        x = std::clamp(x, 0.0, double(width_)), y = std::clamp(y, 0.0, double(height_));
        const int x0 = std::min(int(x), width_ - 1), y0 = std::min(int(y), height_ - 1);
        const double fx = x - x0, fy = y - y0;
        auto at = [&](int xx, int yy) { return sat_[(size_t(yy) * w1 + size_t(xx)) * 4 + size_t(c)]; };
        return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
               fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
    };
    // Image pixels per kernel pixel: 100 across at r half_w = 10 gives 5, so kernel pixel 0 covers
    // 47.5 to 52.5.
    const double to_x = width_ / (2.0 * r * half_w_), to_y = height_ / (2.0 * r * half_h_);
    const int nw = 2 * rx + 1, nh = 2 * ry + 1;
    std::vector<std::array<double, 4>> k(size_t(nw) * size_t(nh));
    double sums[4] = {0, 0, 0, 0};
    for (int j = -ry; j <= ry; ++j)
        for (int i = -rx; i <= rx; ++i) {
            // Turned: the pixel reads the image mirrored through its centre.
            const int si = turned ? -i : i, sj = turned ? -j : j;
            const double x0 = (si - 0.5 + r * half_w_) * to_x, x1 = (si + 0.5 + r * half_w_) * to_x;
            const double y0 = (sj - 0.5 + r * half_h_) * to_y, y1 = (sj + 0.5 + r * half_h_) * to_y;
            auto& v = k[size_t(j + ry) * size_t(nw) + size_t(i + rx)];
            for (int c = 0; c < 4; ++c) {
                v[size_t(c)] = sat_at(x1, y1, c) - sat_at(x0, y1, c) - sat_at(x1, y0, c) + sat_at(x0, y0, c);
                sums[c] += v[size_t(c)];
            }
        }
    // Each channel's weights sum to its share (alpha's to one): the light
    // kept whatever the radius.
    double scale[4];
    scale[0] = sums[0] > 0 ? 1.0 / sums[0] : 0.0;
    for (int c = 1; c < 4; ++c) scale[c] = sums[c] > 0 ? share_[c - 1] / sums[c] : 0.0;
    Radius rad;
    rad.first = -ry, rad.count = nh;
    rad.lowest = -rx, rad.highest = rx + 1;
    rad.row_begin.push_back(0);
    for (int j = 0; j < nh; ++j) {
        std::array<double, 4> prev = {0, 0, 0, 0};
        // The running sum of a row's steps gives its weights back: 0, 0.2, 0.2, 0.5, 0 is kept as
        // +0.2, +0.3 and -0.5. The extra pass at i == nw compares the last weight with zero,
        // closing the row.
        for (int i = 0; i <= nw; ++i) {
            std::array<double, 4> cur = {0, 0, 0, 0};
            if (i < nw) cur = k[size_t(j) * size_t(nw) + size_t(i)];
            layered::Float4 add;
            bool any = false;
            for (int c = 0; c < 4; ++c) {
                add[c] = float(cur[size_t(c)] * scale[c] - prev[size_t(c)] * scale[c]);
                any = any || add[c] != 0.f;
            }
            if (any) rad.steps.push_back({i - rx, add});
            prev = cur;
        }
        rad.row_begin.push_back(uint32_t(rad.steps.size()));
    }
    return rad;
}

std::vector<float> ImageAperture::Picture(int size) const {
    // The mean weight over each output pixel's square of the unit square
    // [-reach, reach]^2 the picture shows.
    std::vector<float> out(size_t(size) * size_t(size), 0.f);
    const size_t w1 = size_t(width_) + 1;
    float top = 0.f;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double u = ((x + 0.5) / size * 2.0 - 1.0) * reach_, v = ((y + 0.5) / size * 2.0 - 1.0) * reach_;
            const double ix = (u / half_w_ + 1.0) * 0.5 * width_, iy = (v / half_h_ + 1.0) * 0.5 * height_;
            // Leaving these out before the casts keeps px + 1 and py + 1 within the table; such
            // output pixels stay 0.
            if (ix < 0 || iy < 0 || ix >= width_ || iy >= height_) continue;
            const size_t px = size_t(ix), py = size_t(iy);
            auto at = [&](size_t xx, size_t yy) { return sat_[(yy * w1 + xx) * 4]; };
            const float m = float(at(px + 1, py + 1) - at(px, py + 1) - at(px + 1, py) + at(px, py));
            out[size_t(y) * size_t(size) + size_t(x)] = m;
            top = std::max(top, m);
        }
    if (top > 0.f)
        for (float& v : out) v /= top;
    return out;
}

}  // namespace dcli::lens
