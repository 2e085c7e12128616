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
#include <memory>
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
    // Does all waiting work, in the order it was taken on (and fills the
    // rows of a world filled by rows that are not filled yet).
    void Settle(int threads);

    // Settles all waiting work but a world's fill, which is then done row by
    // row, each row just before the iterate service hands it to the effect
    // (the row then in cache for the effect's writes): true when the world's
    // only waiting work was its fill and no waiting work read it (else it
    // settles it all, and false). The rest of the world's block is filled
    // now. Until DoneRows, every service that settles fills the rows not
    // filled yet first; one world at a time.
    bool SettleAllButRows(Image* world, int threads);
    bool FillingByRows(const Image* world) const {
        return world && rows_world_.load(std::memory_order_acquire) == world;
    }
    void FillRow(int y);  // one row, or waits until another thread has filled it
    void FillRows();      // every row not filled yet
    void DoneRows();      // after FillRows: the world is an ordinary one again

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

    // The world filled by rows: each row's state 0 (not filled), 1 (being
    // filled), 2 (filled).
    std::atomic<Image*> rows_world_{nullptr};
    uint8_t rows_byte_ = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> rows_;
};

}  // namespace kvhost
