// The process's worker threads: one pool, as many threads as cores (the
// calling thread is one of them), which the host's row work, the command's
// own loops and OpenEXR's C core all run on. The policy that decides how
// many each use gets is threads.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace threads {

// The machine's cores, counted once for the process (the standard library
// reads them from /sys each time it is asked).
int Cores();

// The body of a parallel loop as the pool calls it: no allocation per call.
using LoopBody = int32_t (*)(void* context, int64_t index);
int32_t RunParallel(int64_t n, LoopBody body, void* context, int threads);

// Runs body(i) for i in [0, n) across the pool (or on the calling thread
// when threads is 1) and returns the first non-zero code by index order of
// discovery; once a body fails, bodies not yet started are skipped.
// threads 0 means the calling thread's share (Share), else that many.
// Called from one of the pool's own threads (a service a row asks for), it
// runs on that thread: the pool never waits on itself. Only the threads
// that took part are waited for.
template <typename F>
int32_t ParallelFor(int64_t n, F&& body, int threads = 0) {
    using Body = std::remove_reference_t<F>;
    return RunParallel(
        n,
        [](void* c, int64_t i) -> int32_t {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&, int64_t>>) {
                (*static_cast<Body*>(c))(i);
                return 0;
            } else {
                return int32_t((*static_cast<Body*>(c))(i));
            }
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(body))), threads);
}

// The threads a loop asked for with threads 0 takes when it is asked for on
// this thread: every core, unless a share is set for as long as one of these
// lives (a host serving a call on its row threads, a worker of a sequence
// that renders one frame of many). A share of 0 is every core again.
class Share {
public:
    // The threads a loop asked for with threads 0 takes on this thread now.
    static int Current();
    // The threads such a loop may come to have: the share, or every core
    // while it may grow (a loop cut in parts makes this many, so that
    // helpers joining later find parts left).
    static int Reach();

    explicit Share(int threads);
    // A share that changes while it lives: the last frames of a sequence
    // take the threads of the workers that have none. Loops asked for with
    // threads 0 read it when they start, and helpers join loops already
    // running when it grows: whoever raises it calls Grown().
    explicit Share(const std::atomic<int>& live);
    static bool Grows();  // this thread's share is a live one
    static void Grown();
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

private:
    int previous_;
    const std::atomic<int>* previous_live_;
};

// Small work is done on the calling thread: a loop on the pool costs some
// 15 to 30 microseconds, more than the rows of an image under 2^14 pixels
// take. Otherwise `threads` as asked.
inline int ForPixels(int threads, int64_t pixels) {
    return pixels < (int64_t(1) << 14) ? 1 : threads;
}

// True on the pool's own threads.
bool OnPoolThread();

}  // namespace threads
