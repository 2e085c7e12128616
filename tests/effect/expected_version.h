// The version the module reports in every build, written out rather than
// computed the way the module computes it: 1.6, bug-fix 0, stage 0, build 1
// (a release shows in the command's and the packages' version text only).
#pragma once

#include <cstdint>

namespace testing_kv {

constexpr uint32_t kExpectedVersionWord = 0x000B0001;
constexpr const char* kExpectedVersionWordText = "0x000B0001 (1.6)";
constexpr uint32_t kExpectedFileFlags = 0x0;

}  // namespace testing_kv
