// The effect's commands, as dispatched from the exported entry point.
#pragma once

#include "effect/version.h"
#include "host/host.h"

#if defined(_WIN32)
#define KV_EXPORT extern "C" __declspec(dllexport)
#else
#define KV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The one symbol the module exports. Never throws.
KV_EXPORT int32_t EffectMainExtra(int32_t command, kv::InRecord* in, kv::OutRecord* out,
                                  kv::ParamRecord** params, kv::EffectWorld* output,
                                  void* extra);

namespace kv {

// The version (effect/version.h) and the flags global set-up reports; the
// registration resource is built from the same constants.
constexpr uint32_t kVersionMajor = DEFOCARA_VERSION_MAJOR;
constexpr uint32_t kVersionMinor = DEFOCARA_VERSION_MINOR;
// The host's version word: major in bits 19 and up, minor in 15..18, bug-fix
// in 11..14, stage in 9..10, build in 0..8.
constexpr uint32_t kVersionWord = (kVersionMajor << 19) | (kVersionMinor << 15) |
                                  (uint32_t(DEFOCARA_VERSION_BUG) << 11) |
                                  (uint32_t(DEFOCARA_VERSION_STAGE) << 9) |
                                  uint32_t(DEFOCARA_VERSION_BUILD);
static_assert(kVersionWord == 0x000B0001);
constexpr uint32_t kGlobalFlags = OutFlagUseOutputExtent | OutFlagCustomUI;  // 0x8040
constexpr uint32_t kGlobalFlags2 = OutFlag2SmartRender | OutFlag2FloatColor;  // 0x1400
static_assert(kGlobalFlags == 0x8040 && kGlobalFlags2 == 0x1400);

constexpr int32_t kStringTableId = 4140;

int32_t About(InRecord* in, OutRecord* out);
int32_t GlobalSetup(InRecord* in, OutRecord* out);
int32_t GlobalSetdown(InRecord* in, OutRecord* out);
int32_t ParamsSetup(InRecord* in, OutRecord* out);

}  // namespace kv
