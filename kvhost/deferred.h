// Work on the host's own worlds that it has taken on but not done yet
// (deferred.cpp).
//
// The effect sees a world's pixels only through the host's services, so the
// clear of a new world (or the fill of the output), the scaled copy into a
// world and the level pass over it can wait until a service next reads or
// writes pixels. By then the host knows what follows: a copy over the whole
// of a new world makes its clear moot, a pyramid level is made from the one
// before and smoothed in one sweep instead of a copy and a pass over it, and
// the whole pyramid and the fills go in one parallel loop.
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

    // Every byte of an image the host has just made (a new world, the
    // output), to be set to `byte`.
    void Fill(Image* world, uint8_t byte);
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
        bool fill = false;
        uint8_t byte = 0;  // what it is filled with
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
