// What the build's stage makes of the version, written out for both stages
// rather than computed the way the module computes it.
#pragma once

#include <cstdint>

#include "effect/version.h"

namespace testing_kv {

#if DEFOCARA_VERSION_STAGE == 3
// 1.6, bug-fix 0, stage 3 (release), build 1
constexpr uint32_t kExpectedVersionWord = 0x000B0601;
constexpr const char* kExpectedVersionWordText = "0x000B0601 (1.6)";
constexpr uint32_t kExpectedFileFlags = 0x0;
#else
// 1.6, bug-fix 0, stage 0 (development), build 1
constexpr uint32_t kExpectedVersionWord = 0x000B0001;
constexpr const char* kExpectedVersionWordText = "0x000B0001 (1.6)";
constexpr uint32_t kExpectedFileFlags = 0x2;  // the version resource marks a pre-release
#endif

}  // namespace testing_kv
