#include "cli/thickness/thickness.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "effect/params.h"

namespace dcli {
namespace {

constexpr double kShareInFocus = 0.15;       // of the frame's finite depths, the nearest to the plane
constexpr double kShareOfDistance = 1.0 / 20;  // the floor, as a part of the focal plane's distance
constexpr double kLeast = 0.01;              // twice the readout's rounding of a clicked depth
// A 4K frame's percentile from every 32nd pixel: within a few thousandths
// of the exact one, in a millisecond.
constexpr size_t kMostSamples = size_t(1) << 18;

// `v` rounded up to three significant digits, as a double that reads back
// from its shortest decimal.
double UpToThreeDigits(double v) {
    const double unit = std::pow(10.0, std::floor(std::log10(v)) - 2);
    const double up = std::ceil(v / unit * (1 - 1e-12)) * unit;
    return std::strtod(ThicknessText(up).c_str(), nullptr);
}

}  // namespace

std::optional<double> DefaultThickness(std::span<const float> depths, double focal_plane) {
    if (!std::isfinite(focal_plane)) return std::nullopt;
    const size_t step = std::max<size_t>(1, (depths.size() + kMostSamples - 1) / kMostSamples);
    std::vector<double> distance;
    distance.reserve(depths.size() / step + 1);
    for (size_t i = 0; i < depths.size(); i += step)
        if (std::isfinite(depths[i])) distance.push_back(std::fabs(double(depths[i]) - focal_plane));
    if (distance.empty()) return std::nullopt;
    const auto nth = distance.begin() + std::ptrdiff_t(double(distance.size() - 1) * kShareInFocus);
    std::nth_element(distance.begin(), nth, distance.end());
    const double t = std::max({*nth, std::fabs(focal_plane) * kShareOfDistance, kLeast});
    return std::min(UpToThreeDigits(t), double(kv::kSliders[kv::ParamThickness - 1].valid_max));
}

std::string ThicknessText(double thickness) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, thickness);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

std::optional<std::pair<float, float>> FiniteDepthRange(std::span<const float> depths) {
    std::optional<std::pair<float, float>> range;
    for (const float d : depths)
        if (std::isfinite(d)) {
            if (!range) range.emplace(d, d);
            range->first = std::min(range->first, d);
            range->second = std::max(range->second, d);
        }
    return range;
}

}  // namespace dcli
