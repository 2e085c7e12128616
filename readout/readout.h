// The click readout: layer coordinates and depth under a click.
#pragma once

#include "host/host.h"

namespace kv {

// Always returns 0: no failure of the readout reaches the host.
int32_t HandleEvent(InRecord* in, OutRecord* out, EventRecord* event);
int32_t ShowDepthAtClick(InRecord* in, OutRecord* out, EventRecord* event);

}  // namespace kv
