#include "threads/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace threads {
namespace {

thread_local bool t_pool_thread = false;
thread_local int t_share = 0;  // 0: every core
thread_local const std::atomic<int>* t_live = nullptr;  // when set, the share instead of t_share

inline void Pause() {
#if defined(__SSE2__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// A frame goes through a dozen parallel loops in quick succession, with
// some serial work of the effect between them: an idle worker spins this
// many pauses (a few hundred microseconds) before it sleeps, so that the
// next loop rarely has to wake anyone; a caller waiting for its helpers'
// last rows spins a quarter of that.
constexpr int kWorkerSpins = 8000;
constexpr int kCallerSpins = 2000;

// The loops open at once: one per thread that calls into the pool (the
// frames of a sequence each call from their own worker). A caller that
// finds every record taken runs its loop alone.
constexpr int kRecords = 64;

// One ParallelFor call, in a record the pool owns and reuses: helpers join
// and leave through atomics only, so a loop is never held up by a lock its
// helpers queue for (with fourteen helpers a mutex made every loop cost
// over 100 microseconds on a virtual machine, where each wake-up of a
// queued thread is a trip through the hypervisor).
struct alignas(64) Job {
    std::atomic<bool> taken{false};  // a caller owns the record
    std::atomic<bool> open{false};   // helpers may join (its fields are set)
    int cap = 0;                     // the helpers it takes at most
    const std::atomic<int>* live = nullptr;  // a share that may grow: then up to it less one
    std::atomic<int> joined{0};      // helpers seated
    std::atomic<int> active{0};      // helpers inside, or about to look at it
    std::atomic<bool> waiting{false};  // the caller sleeps until `active` is zero
    std::mutex mutex;                // for that sleep only
    std::condition_variable left;
    LoopBody body = nullptr;
    void* context = nullptr;
    int64_t n = 0;
    int64_t shares = 1;  // a claim takes this part of what is left
    alignas(64) std::atomic<int64_t> next{0};
    std::atomic<int32_t> err{0};

    // Indices are claimed in order, in runs that shrink with what is left:
    // long runs of neighbouring rows at first, single ones at the end, so
    // that the threads finish together (a run a tenth of each thread's work
    // left one thread working alone for that long at the end of every loop).
    void Run() {
        for (;;) {
            if (err.load(std::memory_order_relaxed)) return;
            int64_t begin = next.load(std::memory_order_relaxed), end;
            do {
                if (begin >= n) return;
                end = begin + std::max<int64_t>(1, (n - begin) / shares);
            } while (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
            for (int64_t i = begin; i < end; ++i)
                if (int32_t e = body(context, i)) {
                    int32_t expected = 0;
                    err.compare_exchange_strong(expected, e);
                    return;
                }
        }
    }
};

// A fixed set of workers over the records. A helper counts itself into a
// record's `active` before it looks whether the record is open, and the
// caller closes the record before it waits for `active` to drop to zero:
// either the caller sees the helper and waits, or the helper sees the
// record closed and leaves. A record is reused only after that wait, so a
// helper never runs a loop whose caller has gone.
class Pool {
public:
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) workers_.emplace_back([this, i] { Work(i); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(sleep_mutex_);
            stop_.store(true);
            epoch_.fetch_add(1);
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    int size() const { return int(workers_.size()); }

    // The record for a loop, or null when every one is taken.
    Job* Take() {
        for (Job& j : jobs_) {
            bool expected = false;
            if (!j.taken.load(std::memory_order_relaxed) &&
                j.taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
                return &j;
        }
        return nullptr;
    }

    // `helpers` seats, or under a live share (non-null `live`) as many as
    // it allows, up to `helpers`.
    int32_t Run(Job& job, int helpers, const std::atomic<int>* live) {
        job.live = live;
        job.cap = helpers;
        job.joined.store(0, std::memory_order_relaxed);
        job.next.store(0, std::memory_order_relaxed);
        job.err.store(0, std::memory_order_relaxed);
        job.open.store(true, std::memory_order_seq_cst);
        // A loop no helper may join yet (a live share of one) tells no one:
        // the frames of a sequence open many such loops, and helpers woken
        // or kept spinning for them would take the cores the frames run on.
        // Its share growing tells them (Grown).
        if (Room(job) > 0) {
            epoch_.fetch_add(1, std::memory_order_seq_cst);
            // Waking a sleeper is a system call (on a virtual machine a trip
            // through the hypervisor): the caller wakes one and each helper
            // that takes a seat up to two more while seats are left, so the
            // wake-ups spread over the helpers instead of holding the caller up.
            if (sleepers_.load(std::memory_order_seq_cst) > 0) WakeOne();
        }
        job.Run();  // the calling thread works too
        // Close the record to latecomers, then wait for the helpers inside.
        job.open.store(false, std::memory_order_seq_cst);
        for (int s = 0; s < kCallerSpins && job.active.load(std::memory_order_acquire); ++s) Pause();
        if (job.active.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> lock(job.mutex);
            job.waiting.store(true, std::memory_order_seq_cst);
            job.left.wait(lock, [&] { return job.active.load(std::memory_order_seq_cst) == 0; });
            job.waiting.store(false, std::memory_order_relaxed);
        }
        const int32_t err = job.err.load(std::memory_order_relaxed);
        job.taken.store(false, std::memory_order_release);
        return err;
    }

    // A live share has grown: helpers look at the open loops again.
    void Grown() {
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lock(sleep_mutex_);
            wake_.notify_all();
        }
    }

private:
    // The helpers a record takes now.
    static int Seats(const Job& j) {
        return j.live ? std::min(j.cap, j.live->load(std::memory_order_seq_cst) - 1) : j.cap;
    }
    // The seats a record has left.
    static int Room(const Job& j) { return Seats(j) - j.joined.load(std::memory_order_relaxed); }

    // Takes a seat; the number left before it (none: 0 or less).
    static int TakeSeat(Job& j) {
        const int limit = Seats(j);
        const int before = j.joined.fetch_add(1, std::memory_order_acq_rel);
        if (before < limit) return limit - before;
        j.joined.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }

    // Joins an open record with a seat left; false when there was none.
    bool Help(int first) {
        for (int k = 0; k < kRecords; ++k) {
            Job& j = jobs_[(first + k) % kRecords];
            if (!j.open.load(std::memory_order_relaxed)) continue;
            j.active.fetch_add(1, std::memory_order_seq_cst);
            bool ran = false;
            int seats = 0;
            if (j.open.load(std::memory_order_seq_cst) && (seats = TakeSeat(j)) > 0) {
                // Seats left: wake up to two more sleepers on the way in.
                for (int w = 1; w < std::min(seats, 3) && sleepers_.load(std::memory_order_relaxed) > 0; ++w)
                    WakeOne();
                j.Run();
                ran = true;
            }
            if (j.active.fetch_sub(1, std::memory_order_seq_cst) == 1 && j.waiting.load(std::memory_order_seq_cst)) {
                // The record outlives the pool's use of it: a notification
                // that reaches a later loop in it is only spurious.
                std::lock_guard<std::mutex> lock(j.mutex);
                j.left.notify_one();
            }
            if (ran) return true;
        }
        return false;
    }

    void Work(int index) {
        t_pool_thread = true;
        const int first = index % kRecords;
        for (;;) {
            const uint32_t seen = epoch_.load(std::memory_order_seq_cst);
            if (stop_.load(std::memory_order_relaxed)) return;
            if (Help(first)) continue;
            // Nothing to join (an open loop may have no seat left): wait for
            // a loop opened after we looked.
            int s = 0;
            for (; s < kWorkerSpins && epoch_.load(std::memory_order_relaxed) == seen; ++s) Pause();
            if (s < kWorkerSpins) continue;  // a new loop: look again
            // Asleep until a caller opens a record: counted first, so that
            // a caller either sees us or we see its new epoch.
            {
                std::unique_lock<std::mutex> lock(sleep_mutex_);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                wake_.wait(lock, [&] { return epoch_.load(std::memory_order_seq_cst) != seen || stop_.load(); });
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }

    void WakeOne() {
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        wake_.notify_one();
    }

    Job jobs_[kRecords];
    alignas(64) std::atomic<uint32_t> epoch_{0};
    std::atomic<int> sleepers_{0};
    std::mutex sleep_mutex_;  // sleeping and waking only; joining a loop takes no lock
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

Pool& ThePool() {
    static Pool pool(std::max(1, Cores() - 1));
    return pool;
}

}  // namespace

int Cores() {
    // Asked for by every loop; the library reads it from /sys each time.
    static const int n = std::max(1, int(std::thread::hardware_concurrency()));
    return n;
}

bool OnPoolThread() { return t_pool_thread; }

Share::Share(int threads) : previous_(t_share), previous_live_(t_live) {
    t_share = threads > 0 ? threads : 0;
    t_live = nullptr;
}
Share::Share(const std::atomic<int>& live) : previous_(t_share), previous_live_(t_live) { t_live = &live; }
Share::~Share() {
    t_share = previous_;
    t_live = previous_live_;
}
int Share::Current() {
    const int n = t_live ? t_live->load(std::memory_order_relaxed) : t_share;
    return n > 0 ? n : Cores();
}
int Share::Reach() { return Grows() ? Cores() : Current(); }
bool Share::Grows() { return t_live != nullptr; }
void Share::Grown() { ThePool().Grown(); }

int32_t RunParallel(int64_t n, LoopBody body, void* context, int threads) {
    if (n <= 0) return 0;
    // A loop on a live share (threads 0) goes through the pool even while
    // the share is one thread: helpers join it if the share grows.
    const std::atomic<int>* live = threads <= 0 ? t_live : nullptr;
    if (threads <= 0) threads = Share::Current();
    // On a pool thread the loop runs here: waiting for the pool from inside
    // it could wait for ever.
    if ((threads == 1 && !live) || n == 1 || t_pool_thread) {
        for (int64_t i = 0; i < n; ++i)
            if (int32_t err = body(context, i)) return err;
        return 0;
    }
    Pool& pool = ThePool();
    const int helpers = int(std::min<int64_t>({live ? pool.size() : threads - 1, pool.size(), n - 1}));
    Job* job = helpers > 0 ? pool.Take() : nullptr;
    if (!job) {
        for (int64_t i = 0; i < n; ++i)
            if (int32_t err = body(context, i)) return err;
        return 0;
    }
    job->body = body;
    job->context = context;
    job->n = n;
    job->shares = 2 * int64_t(helpers + 1);
    return pool.Run(*job, helpers, live);
}

}  // namespace threads
