// "PF Iterate8 Suite" 1 and "PF iterateFloat Suite" 1: IterateArea, whose
// rows run on the host's pool (iterate.cpp, thread_pool.h).
#pragma once

namespace kvhost {

struct HostState;

// How many threads the host's row work runs on: the iterate suites, the
// pyramid's callbacks and channel checkouts. 0: every core; 1: the calling
// thread only, deterministic.
struct RowThreads {
    int threads = 0;
};

void InstallIterate(HostState& h);

}  // namespace kvhost
