// The test interface of a host: what tests look at and switch inside a Host
// beyond what a host's user needs. Not for the command.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kvhost/kvhost.h"

namespace kvhost {

class HostProbe {
public:
    explicit HostProbe(Host& host);

    // ---- strings: the table as the host last loaded it
    const kv::StringTableDesc& loaded_desc() const;
    const std::vector<kv::StringEntry>& loaded_raw_entries() const;

    // ---- the utility table and the world suite
    // True when the effect ever asked the host to write more into the
    // message than its capacity (the host cut it).
    bool message_overrun() const;
    // Handles, worlds or tables given back that the host never gave out.
    int64_t unknown_disposals() const;

    // ---- the suite broker
    void SetBrokerEnabled(bool on);  // off: the input record carries no broker
    void RegisterSuite(const std::string& name, int32_t version, const void* table);

    // ---- parameters: the value last handed out for each index, and at which time
    std::map<int, std::pair<int32_t, double>>& last_param_checkout();

    // ---- the per-pixel sampler's fault switch
    // Fails the nth SampleAt call (1-based, counted only while armed) with
    // `code`; nth 0 disarms. Meant for single-threaded renders.
    void FailSampleAt(int64_t nth, int32_t code);
    int64_t sample_calls() const;

    // ---- work on the host's worlds that waits for their pixels to be looked at
    bool work_waiting() const;

    // ---- events: clicks not sent because the effect did not register for the window
    int64_t clicks_withheld() const;

private:
    HostState& s_;
};

// Makes a host current on this thread for calls that bypass Host::Call
// (tests that drive the effect's helpers directly).
class UseHost {
public:
    explicit UseHost(Host& host);
    ~UseHost();
    UseHost(const UseHost&) = delete;
    UseHost& operator=(const UseHost&) = delete;

private:
    struct Scope;
    Scope* scope_;
};

}  // namespace kvhost
