/*
 * Reads and switches the host's state in place through a reference, so results follow later calls
 * and a probe must not outlive the state it was built on.
 */
#include "kvhost/test_probe.h"

#include "kvhost/host_state.h"

namespace kvhost {

HostProbe::HostProbe(Host& host) : s_(*host.state_) {}

const kv::StringTableDesc& HostProbe::loaded_desc() const { return s_.strings.loaded_desc; }
const std::vector<kv::StringEntry>& HostProbe::loaded_raw_entries() const {
    return s_.strings.loaded_raw_entries;
}
bool HostProbe::message_overrun() const { return s_.utility.message_overrun; }
int64_t HostProbe::unknown_disposals() const { return s_.worlds.unknown_disposals; }
// Only the pointer in the input record changes; the broker object stays in the state, ready to be
// switched on again.
void HostProbe::SetBrokerEnabled(bool on) { s_.in.broker = on ? &s_.broker : nullptr; }
void HostProbe::RegisterSuite(const std::string& name, int32_t version, const void* table) {
    s_.suites.Register(name, version, table);
}
// Hands out the host's own map, not a copy: a test that clears or edits it changes what the host
// holds.
std::map<int, std::pair<int32_t, double>>& HostProbe::last_param_checkout() {
    return s_.params.last_checkout;
}
void HostProbe::FailSampleAt(int64_t nth, int32_t code) { s_.sampler.Arm(nth, code); }
int64_t HostProbe::sample_calls() const { return s_.sampler.calls(); }
bool HostProbe::work_waiting() const { return s_.deferred.any(); }
int64_t HostProbe::clicks_withheld() const { return s_.events.clicks_withheld; }

struct UseHost::Scope : HostState::Scope {
    using HostState::Scope::Scope;
};

UseHost::UseHost(Host& host) : scope_(new Scope(host.state_.get())) {}
// Must be defined here, where Scope is complete: the header only declares it, and deleting an
// incomplete type would not run its destructor.
UseHost::~UseHost() { delete scope_; }

}  // namespace kvhost
