/*
 * Maps between frame numbers and file names, and carries a list of frames through reading,
 * rendering and writing. ParsePattern splits a name around its number, FramePattern::Name puts a
 * number back, and FramesOnDisk uses Name to confirm each file it finds. RunFrames reads one frame
 * alone to learn its size, chooses the number of workers from that, and lets them draw frames from
 * one shared position under a mutex. Progress counts the results and prints them under its own
 * mutex and then the output lock.
 */
#include "cli/run/sequence.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "cli/base/error.h"
#include "cli/base/memory.h"
#include "cli/run/keyframes.h"
#include "cli/base/threads.h"
#include "kvhost/thread_pool.h"

namespace dcli {

std::string FramePattern::Name(int frame) const {
    char digits[32];
    // The pad is a least width and a minus sign counts towards it: with pad 4, 7 gives 0007, -7
    // gives -007 and 12345 stays whole.
    std::snprintf(digits, sizeof digits, "%0*d", pad, frame);
    return prefix + digits + suffix;
}

std::optional<FramePattern> ParsePattern(const std::string& name) {
    static const std::regex printf_style(R"(%(0?)(\d*)d)");
    std::smatch m;
    FramePattern p;
    // Only the file name is searched, so a '#' or %d in a folder's name stays as it is.
    const size_t base = name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1;
    const std::string file = name.substr(base);
    if (std::regex_search(file, m, printf_style)) {
        p.prefix = name.substr(0, base) + m.prefix().str();
        p.suffix = m.suffix().str();
        // "%04d" gives pad 4; "%d" has no width and gives 1, which means no padding.
        p.pad = m[2].length() ? std::stoi(m[2].str()) : 1;
        return p;
    }
    const size_t hash = file.find('#');
    if (hash == std::string::npos) return std::nullopt;
    // Only the first run of '#' is the number: "out.####.exr" gives prefix "out.", pad 4 and
    // suffix ".exr", and a later '#' stays in the suffix.
    size_t end = hash;
    while (end < file.size() && file[end] == '#') ++end;
    p.prefix = name.substr(0, base) + file.substr(0, hash);
    p.suffix = file.substr(end);
    p.pad = int(end - hash);
    return p;
}

std::vector<int> ParseFrameRange(const std::string& option, const std::string& text) {
    // At most nine digits, so std::stoi cannot overflow a 32-bit int. Either end may be negative:
    // "-5--2" runs from -5 to -2.
    static const std::regex range(R"((-?\d{1,9})(?:-(-?\d{1,9}))?)");
    std::smatch m;
    if (!std::regex_match(text, m, range))
        throw UsageError(option, "\"" + text + "\" is not a frame range A-B");
    const int a = std::stoi(m[1].str());
    // A single number is a range of one frame.
    const int b = m[2].matched ? std::stoi(m[2].str()) : a;
    CheckFrame(option, a);
    CheckFrame(option, b);
    if (b < a) throw UsageError(option, "\"" + text + "\" ends before it starts");
    std::vector<int> frames;
    for (int f = a; f <= b; ++f) frames.push_back(f);
    return frames;
}

std::vector<int> FramesOnDisk(const FramePattern& pattern) {
    namespace fs = std::filesystem;
    const fs::path prefix(pattern.prefix);
    const fs::path dir = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
    const std::string head = prefix.filename().string();
    // A set, since a folder is listed in no particular order and the result has to be ascending
    // without repeats.
    std::set<int> frames;
    // With an error code, a folder that is missing or cannot be opened gives an empty list instead
    // of an exception.
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // The length test comes first: it demands at least one character between head and suffix
        // and keeps the subtractions below from wrapping around. For "a.####.exr", the name
        // "a.exr" has 5 characters against 2 + 4 and is passed over.
        if (n.size() <= head.size() + pattern.suffix.size() || n.rfind(head, 0) != 0 ||
            n.compare(n.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
            continue;
        const std::string digits = n.substr(head.size(), n.size() - head.size() - pattern.suffix.size());
        // Digits only, so negative frames are not found on disk; the limit of nine keeps std::stoi
        // in range.
        if (digits.size() < size_t(pattern.pad) || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int f = std::stoi(digits);
        // The number must lead back to this very name: with pad 4, "00012" reads as 12, but
        // Name(12) gives "0012", so it is refused. The bare name is compared too, because a
        // pattern without a folder has no "./" in front.
        if (pattern.Name(f) == (dir / n).string() || pattern.Name(f) == n) frames.insert(f);
    }
    return {frames.begin(), frames.end()};
}

Progress::Progress(int total, bool quiet)
    : total_(total), quiet_(quiet), tty_(isatty(fileno(Err())) == 1), start_(std::chrono::steady_clock::now()) {}

void Progress::FrameDone(const std::string& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    ++done_;
    if (quiet_) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = secs > 0 ? done_ / secs : 0;
    if (tty_) {
        // Rounded to the nearest second: 12 of 48 frames done at 2 fps leaves 36 / 2 = 18 s, shown
        // as 0:18.
        const int left = fps > 0 ? int((total_ - done_) / fps + 0.5) : 0;
        std::fprintf(Err(), "\rframe %d of %d  %.1f fps  %d:%02d left   ", done_, total_, fps, left / 60,
                     left % 60);
    } else {
        std::fprintf(Err(), "frame %d of %d: %s\n", done_, total_, output.c_str());
    }
    std::fflush(Err());
}

void Progress::FrameFailed(int frame, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    ++failed_;
    // On a terminal the progress line is cleared first, then written again by the next frame.
    std::fprintf(Err(), "%sdefocara: frame %d: %s\n", tty_ && !quiet_ && done_ > 0 ? "\r\033[K" : "", frame,
                 why.c_str());
    std::fflush(Err());
}

void Progress::Finish() {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (tty_) std::fputc('\n', Err());
    std::fprintf(Err(), "%d frame%s in %.2f s (%.1f fps)", done_, done_ == 1 ? "" : "s", secs,
                 secs > 0 ? done_ / secs : 0.0);
    if (failed_ > 0) std::fprintf(Err(), ", %d failed", failed_);
    std::fputc('\n', Err());
}

namespace {

// What one frame in flight takes in memory, from its read views: the host's
// images in and out, and the decoders' and encoders' buffers beside them
// (measured: about 200 MB for a 1080p float frame of five channels).
uint64_t FrameBytes(const Frame& frame) {
    uint64_t bytes = 0;
    for (const Picture& pic : frame.views) {
        if (!pic.image) continue;
        const uint64_t pixels = uint64_t(pic.image->width()) * uint64_t(pic.image->height());
        // A 1920 x 1080 float view takes 2 * 16 + 72 = 104 bytes a pixel, about 216 MB; an 8-bit
        // one takes 80, about 166 MB.
        bytes += pixels * (2 * (pic.image->bits() == 8 ? 4 : 16) + 72);
    }
    return bytes;
}

}  // namespace

int RunFrames(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name) {
    std::mutex mutex;  // the next frame to take, and the failures
    size_t next = 0;
    int failures = 0;
    // Call it only from a catch block, as it picks up the exception being handled. The mutex stays
    // held during the callback, so no worker can take its next frame until it returns.
    auto fail = [&](int frame) {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
        stages.failed(frame, std::current_exception());
    };
    auto finish = [&](FrameJob& job) {
        stages.render(job);
        stages.write(job);
        progress.FrameDone(output_name(job.frame));
    };

    // The first frame that reads, read with every codec thread, tells how
    // large a frame is.
    SetCodecThreads(SplitFor(1, 0, 0).codec_threads);
    std::optional<FrameJob> first;
    // Frames that fail to read here are reported and passed over; if none can be read, the run
    // ends without calling prepare.
    while (!first && next < frames.size()) {
        FrameJob job;
        job.frame = frames[next++];
        try {
            stages.read(job);
            first = std::move(job);
        } catch (...) {
            fail(job.frame);
        }
    }
    if (!first) return failures;
    // The frames not yet taken plus the one just read: of 48 frames, if the first fails and the
    // second reads, next is 2 and 47 remain.
    const ThreadSplit split = SplitFor(frames.size() - next + 1, FrameBytes(first->input), MemoryLimit());
    // Called after the first read and before any render, so the read stage must not rely on what
    // prepare sets up.
    stages.prepare(split.workers, split.row_threads);
    SetCodecThreads(split.codec_threads);

    auto work = [&](int worker, std::optional<FrameJob> job) {
        // The host's loops asked for by reading and writing (a fill, a scan)
        // keep to the worker's share too.
        const kvhost::ThreadShare share(split.row_threads);
        for (;;) {
            if (!job) {
                // Held only while a frame number is taken; reading under it would make the workers
                // wait for one another.
                std::lock_guard<std::mutex> lock(mutex);
                if (next >= frames.size()) return;
                job.emplace();
                job->frame = frames[next++];
            }
            job->worker = worker;
            try {
                // The first frame arrives with its views already read; the others arrive empty.
                if (job->input.views.empty()) stages.read(*job);  // outside the lock
                finish(*job);
            } catch (...) {
                fail(job->frame);
            }
            // Frees this frame's images before the next is read, and makes the loop take a new
            // frame.
            job.reset();
        }
    };
    if (split.workers == 1) {
        work(0, std::move(first));
        return failures;
    }
    std::vector<std::thread> workers;
    workers.emplace_back(work, 0, std::move(first));
    for (int w = 1; w < split.workers; ++w) workers.emplace_back(work, w, std::nullopt);
    // The workers use this function's locals by reference, so all must end before it returns;
    // joining also makes the failure count final.
    for (std::thread& t : workers) t.join();
    return failures;
}

}  // namespace dcli
