// Work on the host's own worlds that it has taken on but not done yet
// (deferred.cpp).
//
// The effect sees a world's pixels only through the host's services, so the
// clear of a new world, the scaled copy into it and the level pass over it
// can wait until a service next reads or writes pixels. By then the host
// knows what follows: a copy over the whole of a new world makes its clear
// moot, and a pyramid level is made from the one before and smoothed in one
// sweep instead of a copy and a pass over it.
//
// Every service that reads or writes pixels settles first; the sampler
// looks at any() on its fast path.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "kvhost/image.h"

namespace kvhost {

class Deferred {
public:
    // True while any work waits.
    bool any() const { return any_.load(std::memory_order_acquire); }

    // A new world of the host's, to be cleared to zero.
    void Clear(Image* world);
    // The whole of `source` resampled onto the whole of `world` (a world of
    // the host's; `source` is not written while the work waits). False when
    // the work cannot wait: other waiting work reads `world`.
    bool Copy(const WorldView& source, Image* world);
    // The level pass over `world`. False when it cannot wait: `world` has
    // no copy waiting, or one with its pass taken on already, or other
    // waiting work reads it.
    bool Pass(Image* world);
    // A world about to go: the work that reads it is done, its own dropped.
    void Dispose(Image* world, int threads);
    // Does all waiting work, in the order it was taken on.
    void Settle(int threads);

private:
    struct Work {
        Image* world;
        bool clear = false;
        bool copy = false;
        bool pass = false;
        WorldView source;  // what the copy reads
    };
    Work* Find(Image* world);
    void Drop(Image* world);
    bool Read(const Image* world) const;  // by waiting work
    void SettleLocked(int threads);

    std::mutex mutex_;
    std::vector<Work> work_;
    std::atomic<bool> any_{false};
};

}  // namespace kvhost
