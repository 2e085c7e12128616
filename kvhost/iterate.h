// "PF Iterate8 Suite" 1 and "PF iterateFloat Suite" 1: IterateArea, whose
// rows run on the host's pool (iterate.cpp, threads/pool.h).
#pragma once

#include <atomic>

#include "threads/pool.h"

namespace kvhost {

struct HostState;

// How many threads the host's row work runs on: the iterate suites, the
// pyramid's callbacks and channel checkouts. 0: every core; 1: the calling
// thread only, deterministic.
struct RowThreads {
    int threads = 0;
    const std::atomic<int>* live = nullptr;  // when set, read at every loop instead of `threads`

    // What a loop is handed: 0 (the share in effect) under a live share,
    // which the host's calls set (Share).
    int Now() const { return live ? 0 : threads; }
    // The share of the host's own loops during a call.
    threads::Share Share() const { return live ? threads::Share(*live) : threads::Share(threads); }
};

void InstallIterate(HostState& h);

}  // namespace kvhost
