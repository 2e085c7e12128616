#include "kvhost/deferred.h"

#include <algorithm>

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

}  // namespace kvhost
