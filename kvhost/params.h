// Parameters and time: the declarations the effect makes at parameter
// set-up, the values the user set (constants or keyframes), handed out at
// the time the effect asks for (params.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kvhost/kvhost.h"

namespace kvhost {

struct HostState;

struct ParamStore {
    std::vector<ParamDecl> decls;          // in the order declared: index 1, 2, ...
    std::map<int, ParamValue> values;      // what the user set, by index
    std::optional<kv::UIRegistration> ui;  // the interaction registration
    // The value last handed out for each index, and at which time.
    std::map<int, std::pair<int32_t, double>> last_checkout;
};

void InstallParams(HostState& h);

}  // namespace kvhost
