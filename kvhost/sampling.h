// "PF Sampling8 Suite" 1 and "PF SamplingFloat Suite" 1: SampleAt
// (sampling.cpp).
#pragma once

#include <atomic>
#include <cstdint>

namespace kvhost {

struct HostState;

// The sampler's own fault switch. SampleAt runs on every row thread, so the
// switch lives in relaxed atomics and only `armed` is read on the fast path.
class SamplerFaults {
public:
    // Fails the nth call (1-based, counted only while armed) with `code`;
    // nth 0 disarms. Meant for single-threaded renders.
    void Arm(int64_t nth, int32_t code);
    bool armed() const { return nth_.load(std::memory_order_relaxed) != 0; }
    // Counts a call; the code when this one fails.
    int32_t Next();
    int64_t calls() const { return calls_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> nth_{0};
    std::atomic<int64_t> calls_{0};
    std::atomic<int32_t> code_{0};
};

void InstallSampling(HostState& h);

}  // namespace kvhost
