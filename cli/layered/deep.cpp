/*
 * Puts each pixel's samples in depth order and lays them over each other into a flat picture with
 * one depth per pixel. Both steps check the offsets first, since their loops index the samples by
 * them unguarded. Flattening needs samples already front to back, which the check does not test,
 * so unsorted ones must be sorted before. Rows run in parallel without locks because no two pixels
 * share samples.
 */
#include "cli/layered/deep.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "cli/layered/float4.h"
#include "threads/pool.h"

namespace dcli::layered {

void DeepFrame::Check() const {
    if (width < 0 || height < 0 || first.size() != pixels() + 1 || first.front() != 0 ||
        colour.size() != depth.size() || first.back() != depth.size())
        throw std::invalid_argument("the deep samples do not agree with the frame's size");
    // Offsets that never fall, from 0 to the sample count, keep each range inside the arrays;
    // equal neighbours mean a pixel without samples.
    for (size_t i = 0; i < pixels(); ++i)
        if (first[i] > first[i + 1]) throw std::invalid_argument("the deep samples do not agree with the frame's size");
}

void SortFrontToBack(DeepFrame& deep, int threads) {
    deep.Check();
    threads::ParallelFor(
        deep.height,
        [&](int64_t y) {
            std::vector<size_t> order;
            std::vector<kv::PixelF> colour;
            std::vector<float> depth;
            // With plain < a NaN would tie with every depth, which is no valid order for a sort.
            auto nearer = [](float a, float b) { return a < b || (a == a && b != b); };  // NaN last
            for (size_t i = size_t(y) * size_t(deep.width), end = i + size_t(deep.width); i < end; ++i) {
                const size_t a = deep.first[i], n = deep.first[i + 1] - a;
                const auto z = deep.depth.begin() + std::ptrdiff_t(a);
                if (std::is_sorted(z, z + std::ptrdiff_t(n), nearer)) continue;  // the common case
                order.resize(n);
                std::iota(order.begin(), order.end(), a);
                std::stable_sort(order.begin(), order.end(),
                                 [&](size_t p, size_t q) { return nearer(deep.depth[p], deep.depth[q]); });
                colour.resize(n), depth.resize(n);
                // Gathered aside, as writing in place would overwrite samples still to be read:
                // depths 5, NaN, 2 from index 10 give order 12, 10, 11.
                for (size_t k = 0; k < n; ++k) colour[k] = deep.colour[order[k]], depth[k] = deep.depth[order[k]];
                std::copy(colour.begin(), colour.end(), deep.colour.begin() + std::ptrdiff_t(a));
                std::copy(depth.begin(), depth.end(), deep.depth.begin() + std::ptrdiff_t(a));
            }
        },
        threads::ForPixels(threads, int64_t(deep.pixels())));
}

FlatFrame Flatten(const DeepFrame& deep, int threads) {
    deep.Check();
    FlatFrame f{std::make_shared<kvhost::Image>(deep.width, deep.height, 32, kvhost::Image::Unfilled{}),
                std::vector<float>(deep.pixels())};
    threads::ParallelFor(
        deep.height,
        [&](int64_t y) {
            kv::PixelF* out = f.image->pixel<kv::PixelF>(0, int(y));
            for (int x = 0; x < deep.width; ++x) {
                const size_t i = size_t(y) * size_t(deep.width) + size_t(x);
                Float4 sum = Float4{} * 0.f;
                float found = std::numeric_limits<float>::infinity();
                // At alpha 1 the samples behind would get weight 0.
                for (size_t s = deep.first[i]; s < deep.first[i + 1] && sum[0] < 1.f; ++s) {
                    sum += (1.f - sum[0]) * Load4(&deep.colour[s]);  // over, alpha first
                    // Alphas 0.4 then 0.5 add up to 0.4 + 0.6 x 0.5 = 0.7, so the second sample
                    // gives the depth.
                    if (sum[0] >= 0.5f && found == std::numeric_limits<float>::infinity()) found = deep.depth[s];
                }
                Store4(out + x, sum);
                f.depth[i] = found;
            }
        },
        threads::ForPixels(threads, int64_t(deep.pixels())));
    return f;
}

}  // namespace dcli::layered
