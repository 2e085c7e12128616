// "PF KV Channel Suite" 1: the auxiliary channels of the layer being
// rendered (or, between renders, of the event layer), handed out at the
// render scale (channels.cpp).
#pragma once

#include <cstdint>
#include <map>

#include "kvhost/kvhost.h"

namespace kvhost {

struct HostState;

struct ChannelStore {
    const Layer* event_layer = nullptr;  // served outside a render
    RenderScale event_scale;
    std::map<uint64_t, Block> blocks;  // every checked-out block's storage (or none: the layer's own), by its id
    uint64_t next_block_id = 0;
};

void InstallChannels(HostState& h);

}  // namespace kvhost
