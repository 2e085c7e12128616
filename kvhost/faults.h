// Fault injection: any host service can be made to fail on demand.
//
// Every service the host offers (but the per-pixel ones) calls Enter with its
// name first; a non-zero answer is the code it must fail with. A failing
// suite acquire hands back a null table, a failing handle allocation a null
// handle, a failing pointer-returning service null; the others return the code.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvhost {

class Faults {
public:
    // Fail the nth call (1-based, counted from the last Reset) of `service`.
    void FailNth(const std::string& service, int64_t nth, int32_t code);
    // Fail the k-th counted call (1-based) of any service.
    void FailCall(int64_t k, int32_t code);
    // Forget every rule and every count.
    void Reset();

    int32_t Enter(const char* service);

    int64_t Calls() const;                 // counted calls since Reset
    std::vector<std::string> Trace() const;  // their services, in order (the first kTraceLimit)
    static constexpr size_t kTraceLimit = size_t(1) << 16;
    // The service that an injected fault hit, or empty.
    std::string Fired() const;

private:
    struct Rule {
        int64_t nth;
        int32_t code;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Rule>> rules_;
    std::map<std::string, int64_t> per_service_;
    int64_t calls_ = 0;
    int64_t fail_call_ = 0;
    int32_t fail_call_code_ = 0;
    std::vector<std::string> trace_;
    std::string fired_;
};

}  // namespace kvhost
