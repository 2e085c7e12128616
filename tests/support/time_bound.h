// A bound on how long a command may take that only a wrong complexity
// breaks (a quadratic over a test's hundreds of thousands of items takes
// hours), never a measure of speed: a sanitizer's build runs the same work
// several times slower, and a loaded machine slower again.
#pragma once

#include <chrono>

namespace testing_kv {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 6;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// `plain`, the bound for an optimised build, for this build.
constexpr std::chrono::seconds LinearBound(std::chrono::seconds plain) { return plain * kBuildSlowdown; }

}  // namespace testing_kv
