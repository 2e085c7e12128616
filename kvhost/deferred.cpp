#include "kvhost/deferred.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "kvhost/resample.h"

namespace kvhost {

// Work is kept in the order a world's content was decided: a copy moves its
// world's entry to the end, and nothing that waiting work reads is changed
// (Copy and Pass refuse, every other service settles), so every copy's
// source is final before it runs.

Deferred::Work* Deferred::Find(Image* world) {
    for (Work& w : work_)
        if (w.world == world) return &w;
    return nullptr;
}

void Deferred::Drop(Image* world) {
    work_.erase(std::remove_if(work_.begin(), work_.end(), [&](const Work& w) { return w.world == world; }),
                work_.end());
}

bool Deferred::Read(const Image* world) const {
    for (const Work& w : work_)
        if (w.copy && w.source.owner == world) return true;
    return false;
}

void Deferred::Fill(Image* world, uint8_t byte) {
    std::lock_guard<std::mutex> lock(mutex_);
    Work w;
    w.world = world;
    w.fill = true;
    w.byte = byte;
    work_.push_back(w);
    any_.store(true, std::memory_order_release);
}

bool Deferred::Copy(const WorldView& source, Image* world) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Read(world)) return false;
    Drop(world);  // every pixel is written anew: what waited for the world before is moot
    Work w;
    w.world = world;
    w.copy = true;
    w.source = source;
    work_.push_back(w);
    any_.store(true, std::memory_order_release);
    return true;
}

bool Deferred::Pass(Image* world) {
    std::lock_guard<std::mutex> lock(mutex_);
    Work* w = Find(world);
    if (!w || !w->copy || w->pass || Read(world)) return false;
    w->pass = true;
    return true;
}

void Deferred::Dispose(Image* world, int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Read(world)) SettleLocked(threads);
    Drop(world);
    any_.store(!work_.empty(), std::memory_order_release);
}

void Deferred::Settle(int threads) {
    if (rows_world_.load(std::memory_order_acquire)) FillRows();
    if (!any()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    SettleLocked(threads);
}

void Deferred::SettleLocked(int threads) {
    // Fills that no copy reads go with the first pyramid's loop (or alone
    // when there is none); the others are done first.
    std::vector<ImageFill> fills;
    for (const Work& w : work_) {
        if (w.copy || !w.fill) continue;
        if (Read(w.world)) w.world->Fill(w.byte);
        else fills.push_back({w.world, w.byte});
    }
    for (size_t i = 0; i < work_.size(); ++i) {
        const Work& w = work_[i];
        if (!w.copy) continue;
        if (!w.pass) {
            CopyLevel(w.source, *w.world, threads);
            continue;
        }
        // A pyramid: levels each smoothed and made from the one just made.
        std::vector<LevelCopy> chain{{w.source, w.world}};
        while (i + 1 < work_.size() && work_[i + 1].copy && work_[i + 1].pass &&
               work_[i + 1].source.owner == work_[i].world && work_[i + 1].source.format == w.source.format)
            chain.push_back({work_[i + 1].source, work_[i + 1].world}), ++i;
        CopyLevels(chain, fills, threads);
        fills.clear();
    }
    for (const ImageFill& f : fills) f.image->Fill(f.byte);
    work_.clear();
    any_.store(false, std::memory_order_release);
}

bool Deferred::SettleAllButRows(Image* world, int threads) {
    // Another world filled by rows (a row's own call to the iterate
    // service): its rows are all filled now, and this one is done at once.
    const bool busy = rows_world_.load(std::memory_order_acquire) != nullptr;
    if (busy) FillRows();
    std::lock_guard<std::mutex> lock(mutex_);
    Work* w = busy ? nullptr : Find(world);
    if (!w || w->copy || !w->fill || Read(world)) {
        SettleLocked(threads);
        return false;
    }
    rows_byte_ = w->byte;
    Drop(world);
    SettleLocked(threads);
    const size_t rows_end = world->row_bytes() * size_t(world->height());
    std::memset(world->data() + rows_end, rows_byte_, world->bytes() - rows_end);  // the block's byte past the rows
    rows_.reset(new std::atomic<uint8_t>[size_t(world->height())]());
    rows_world_.store(world, std::memory_order_release);
    return true;
}

void Deferred::FillRow(int y) {
    Image* world = rows_world_.load(std::memory_order_acquire);
    std::atomic<uint8_t>& state = rows_[size_t(y)];
    uint8_t expected = 0;
    if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        std::memset(world->data() + size_t(y) * world->row_bytes(), rows_byte_, world->row_bytes());
        state.store(2, std::memory_order_release);
        return;
    }
    while (state.load(std::memory_order_acquire) != 2) std::this_thread::yield();
}

void Deferred::FillRows() {
    const Image* world = rows_world_.load(std::memory_order_acquire);
    if (!world) return;
    for (int y = 0; y < world->height(); ++y) FillRow(y);
}

void Deferred::DoneRows() {
    FillRows();
    rows_world_.store(nullptr, std::memory_order_release);
    rows_.reset();
}

}  // namespace kvhost
