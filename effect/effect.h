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
//
// Threading contract. The effect starts no threads and takes no locks.
// Between global set-up and global set-down it keeps no state of its own
// but the global-data handle (its string table), which only set-up and
// set-down write; so the host may call it for different instances, or
// renders of different frames, on different threads at once. One instance's
// commands come one at a time, in the host's order: global set-up, parameter
// set-up, then pre-render/render pairs, clicks and About, then set-down.
// Within one render the host's iterate service calls the row kernel once per
// output row, possibly on many threads at once and in any order: the render
// context is read-only while rows run, each call writes only its own row,
// and the only host service a row calls is the sampler's SampleAt. Every
// resource a call acquires (suites, worlds, the depth block) is given back
// before that call returns, whichever way it ends.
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
