// The suites and callbacks of the blur path: channels, sampling, iteration,
// resampling. (Filled in with the blur.)
#include "kvhost/services.h"

namespace kvhost {

int32_t HostServices::ScaledCopy(void*, kv::EffectWorld*, kv::EffectWorld*, const kv::Rect*,
                                 const kv::Rect*) {
    return kErrHost;
}

int32_t HostServices::LevelPass(kv::InRecord*, kv::OutRecord*, double, const int32_t*, int32_t,
                                kv::EffectWorld*) {
    return kErrHost;
}

void HostServices::InstallRenderSuites(Host&) {}

}  // namespace kvhost
