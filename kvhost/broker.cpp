// The suite broker: acquire and release by name and version, each counted
// in the ledger.
#include "kvhost/broker.h"

#include <string>

#include "kvhost/host_state.h"

namespace kvhost {
namespace {

// Acquire and Release must build the same key for their ledger entries to pair up: name "A" with
// version 2 gives "suite:A/2".
std::string SuiteKey(const char* name, int32_t version) {
    return std::string("suite:") + name + "/" + std::to_string(version);
}

int32_t Acquire(const char* name, int32_t version, const void** table) {
    HostState* h = HostState::Current();
    if (!table) return kv::ErrHostService;
    *table = nullptr;
    if (!h || !name) return kv::ErrHostService;
    if (int32_t err = h->Enter((std::string("AcquireSuite:") + name).c_str())) return err;
    auto it = h->suites.tables.find({name, version});
    if (it == h->suites.tables.end()) return kv::ErrHostService;
    *table = it->second;
    // Opened only once a table is found, so a failed acquire leaves no entry to close.
    h->ledger.Open(SuiteKey(name, version));
    return 0;
}

int32_t Release(const char* name, int32_t version) {
    HostState* h = HostState::Current();
    if (!h || !name) return kv::ErrHostService;
    // The error is held back rather than returned at once, so the ledger entry is closed even when
    // Enter fails.
    int32_t err = h->Enter((std::string("ReleaseSuite:") + name).c_str());
    h->ledger.Close(SuiteKey(name, version));
    return err;
}

}  // namespace

void InstallBroker(HostState& h) {
    h.broker.acquire = Acquire;
    h.broker.release = Release;
}

}  // namespace kvhost
