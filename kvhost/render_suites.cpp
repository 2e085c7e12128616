// The suites of the blur path: channels (channels.cpp), sampling
// (sampling.cpp) and iteration (iterate.cpp). The pyramid's callbacks are
// in resample.cpp.
#include "kvhost/services.h"

namespace kvhost {

void HostServices::InstallRenderSuites(Host& h) {
    InstallChannels(h);
    InstallSampling(h);
    InstallIterate(h);
}

}  // namespace kvhost
