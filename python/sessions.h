// Loaded modules kept for the next render: a session is set up once (the
// module loaded, global and parameter set-up) and renders frame after
// frame, one thread at a time, with what a layered render keeps between
// frames beside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/layered/layered.h"
#include "cli/run/session.h"

namespace dpy {

struct Seat {
    std::unique_ptr<dcli::Session> session;
    std::unique_ptr<dcli::layered::LayeredRenderer> layered;  // made when a layered render first needs it
};

class SessionPool {
public:
    explicit SessionPool(std::string module_path);
    const std::string& module_path() const { return module_path_; }

    // `n` seats nobody else renders with: the idle ones, and new sessions
    // made side by side. Throws Error naming the module.
    std::vector<Seat> Take(size_t n);
    // Back for the next render.
    void Give(std::vector<Seat> seats);
    // Sets every idle session down (the module's global set-down).
    void Clear();

private:
    std::string module_path_;
    std::mutex mutex_;
    std::vector<Seat> idle_;
};

// Seats taken for one render and given back when it ends, however it ends.
class Taken {
public:
    Taken(SessionPool& pool, size_t n) : pool_(pool), seats_(pool.Take(n)) {}
    ~Taken() { pool_.Give(std::move(seats_)); }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    Seat& operator[](size_t i) { return seats_[i]; }
    size_t size() const { return seats_.size(); }

private:
    SessionPool& pool_;
    std::vector<Seat> seats_;
};

}  // namespace dpy
