// The utility table: copies, fills, handles, formatting, the logarithm and
// the callback look-up (utility.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "host/host.h"

namespace kvhost {

struct HostState;

struct UtilityState {
    UtilityState() = default;
    UtilityState(const UtilityState&) = delete;
    UtilityState& operator=(const UtilityState&) = delete;
    ~UtilityState();  // frees the handles the effect did not give back

    std::vector<void**> handles;   // every handle given out and not disposed
    bool message_overrun = false;  // a text for the message was cut at its capacity
};

void InstallUtility(HostState& h);

}  // namespace kvhost
