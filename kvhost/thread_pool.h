// The host's worker threads: one pool per process, as many threads as cores.
#pragma once

#include <cstdint>
#include <functional>

namespace kvhost {

// Runs body(i) for i in [0, n) across the pool (or on the calling thread
// when threads is 1) and returns the first non-zero code by index order of
// discovery; once a body fails, bodies not yet started are skipped.
// threads 0 means every core.
int32_t ParallelFor(int64_t n, const std::function<int32_t(int64_t)>& body, int threads = 0);

int HardwareThreads();

}  // namespace kvhost
