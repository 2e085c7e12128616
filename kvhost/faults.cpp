/*
 * Counts service calls and decides which of them must fail. Enter does the counting and matching,
 * FailNth and FailCall set what it matches against, and one mutex guards all of it, so services
 * may call in from several threads.
 */
#include "kvhost/faults.h"

namespace kvhost {

void Faults::FailNth(const std::string& service, int64_t nth, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[service].push_back({nth, code});
}

// Replaces the previous k, whereas FailNth adds to its list. The count runs from the last Reset,
// so k = 3 set after five calls cannot fire until Reset.
void Faults::FailCall(int64_t k, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_call_ = k;
    fail_call_code_ = code;
}

void Faults::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    per_service_.clear();
    fail_call_ = 0;
    fail_call_code_ = 0;
    trace_.clear();
    calls_ = 0;
    fired_.clear();
}

int32_t Faults::Enter(const char* service) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    // A long-running host (a sequence of thousands of frames) keeps only the
    // first calls' names; the count goes on.
    if (trace_.size() < kTraceLimit) trace_.emplace_back(service);
    int64_t n = ++per_service_[service];
    // Zero means unset. This is tested first, so its code wins when a per-service rule matches
    // too.
    if (fail_call_ != 0 && calls_ == fail_call_) {
        fired_ = service;
        return fail_call_code_;
    }
    auto it = rules_.find(service);
    if (it != rules_.end())
        for (const Rule& r : it->second)
            if (r.nth == n) {
                fired_ = service;
                return r.code;
            }
    return 0;
}

int64_t Faults::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> Faults::Trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

std::string Faults::Fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}

}  // namespace kvhost
