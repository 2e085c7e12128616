/*
 * Keeps loaded sessions between renders: taking seats drains the idle list first and loads only
 * the shortfall, and giving them back refills it. The mutex guards the idle list alone, so loading
 * and set-down run outside it.
 */
#include "python/sessions.h"

#include <exception>
#include <thread>

namespace dpy {

SessionPool::SessionPool(std::string module_path) : module_path_(std::move(module_path)) {}

std::vector<Seat> SessionPool::Take(size_t n) {
    std::vector<Seat> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (taken.size() < n && !idle_.empty()) {
            taken.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    // Each new one loads and sets up the module (a few milliseconds): side
    // by side, as the command makes a run's sessions.
    const size_t first = taken.size();
    taken.resize(n);
    // One slot per seat lets the threads record failures without a lock; an exception leaving a
    // thread would end the process.
    std::vector<std::exception_ptr> failed(n);
    auto make = [&](size_t i) {
        try {
            taken[i].session = std::make_unique<dcli::Session>(module_path_);
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    if (n - first == 1) {
        make(first);
    } else {
        std::vector<std::thread> makers;
        for (size_t i = first; i < n; ++i) makers.emplace_back(make, i);
        for (std::thread& t : makers) t.join();
    }
    for (const std::exception_ptr& e : failed)
        if (e) {
            // The seats that did load go back to the idle list; `Give` drops those without a
            // session.
            Give(std::move(taken));
            std::rethrow_exception(e);
        }
    return taken;
}

void SessionPool::Give(std::vector<Seat> seats) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Seat& s : seats)
        if (s.session) idle_.push_back(std::move(s));
}

void SessionPool::Clear() {
    // Declared outside the locked block, so the sessions are destroyed after the mutex is
    // released.
    std::vector<Seat> going;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        going.swap(idle_);
    }
}

}  // namespace dpy
