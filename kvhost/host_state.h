// kvhost's own: what a host holds, one state object per service, each
// declared beside the C functions it serves the effect with:
//
//   utility.h      the utility table: handles, copies and fills, texts
//   broker.h       the suite broker: which tables the host hands out
//   worlds.h       the world suite: images the effect makes
//   strings.h      the string service: the host's copy of the effect's table
//   params.h       parameters and time: declarations, values, keyframes
//   channels.h     the channel suite: the layer's depth and other channels
//   sampling.h     the per-pixel samplers and their fault switch
//   iterate.h      the iterate suites and how many threads rows run on
//   resample.h     the pyramid's callbacks (scaled copy, level pass)
//   deferred.h     work on the host's worlds that waits until pixels are looked at
//   events.h       clicks, point conversions and the info area
//   render_protocol.h  pre-render and smart render of one frame
//   ledger.h, faults.h the ledger and the fault switch every service uses
//   registration.h the registration resource read before loading
//
// The C functions find the state through the input record's effect_ref, or,
// where the effect passes no reference, through the host whose call runs on
// the calling thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvhost/broker.h"
#include "kvhost/channels.h"
#include "kvhost/deferred.h"
#include "kvhost/events.h"
#include "kvhost/iterate.h"
#include "kvhost/kvhost.h"
#include "kvhost/module.h"
#include "kvhost/params.h"
#include "kvhost/render_protocol.h"
#include "kvhost/sampling.h"
#include "kvhost/strings.h"
#include "kvhost/utility.h"
#include "kvhost/worlds.h"

namespace kvhost {

struct HostState {
    // Fills the records and installs every service.
    HostState(std::unique_ptr<Module> module, std::shared_ptr<const Registration> registration);
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    // Calls the effect with this host current on the calling thread.
    int32_t Call(int32_t command, void* extra);
    // The fault switch's answer for a service about to run (see faults.h).
    int32_t Enter(const char* service) { return faults.Enter(service); }

    static HostState& Of(void* effect_ref) { return *static_cast<HostState*>(effect_ref); }
    // The host whose call runs on this thread; null outside any call.
    static HostState* Current();
    // The host an iterate or callback service serves: the record's, else the current one.
    static HostState* For(const kv::InRecord* in) {
        return in && in->effect_ref ? &Of(in->effect_ref) : Current();
    }
    // Makes a host current on this thread for as long as it lives.
    class Scope {
    public:
        explicit Scope(HostState* h);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        HostState* prev_;
    };

    std::unique_ptr<Module> module;
    std::shared_ptr<const Registration> registration;  // null: loaded without it
    std::vector<std::string> registration_warnings;    // after global set-up
    kv::InRecord in{};
    kv::OutRecord out{};
    kv::UtilityTable utils{};
    kv::SuiteBroker broker{};

    Ledger ledger;
    Faults faults;
    UtilityState utility;
    SuiteRegistry suites;
    WorldStore worlds;
    Deferred deferred;  // after the worlds it points into
    StringStore strings;
    ParamStore params;
    ChannelStore channels;
    SamplerFaults sampler;
    RowThreads rows;
    EventState events;
    RenderState render;
};

}  // namespace kvhost
