// Events: clicks in the host's windows, the point conversions the effect
// uses to find where a click lands on its layer, and the info area the
// effect writes its two lines to ("PF KV Adv App Suite" 1) (events.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kvhost/kvhost.h"

namespace kvhost {

struct HostState;

struct EventState {
    WindowView window_view;
    LayerInComp layer_in_comp;
    int64_t clicks_withheld = 0;  // not sent: the effect did not register for the window
    std::array<std::string, 2> info;
    int info_updates = 0;
};

ClickResult DeliverClick(HostState& h, const ClickRequest& request);
void InstallEvents(HostState& h);

}  // namespace kvhost
