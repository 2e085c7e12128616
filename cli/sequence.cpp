/*
 * Turns frame patterns and ranges into frame numbers and runs those frames through overlapping
 * read, render and write stages. RunFrames reads ahead on other threads, renders in list order on
 * the calling thread and hands each result to a writing thread, which reports to Progress when
 * done. Errors travel back through the futures, so one frame's failure is counted on the calling
 * thread while the rest go on. Progress guards its counters with a mutex, since several writes can
 * end at once.
 */
#include "cli/sequence.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <regex>
#include <set>

#include "cli/error.h"
#include "cli/params.h"

namespace dcli {

std::string FramePattern::Name(int frame) const {
    // The width comes from pad and counts a minus sign: with pad 4, frame 7 gives 0007 and -5
    // gives -005. A longer number is not cut to the pad.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*d", pad, frame);
    return prefix + digits + suffix;
}

std::optional<FramePattern> ParsePattern(const std::string& name) {
    static const std::regex printf_style(R"(%(0?)(\d*)d)");
    std::smatch m;
    FramePattern p;
    // Only the part after the last slash is searched, so a # or %d in a folder name is left alone.
    const size_t base = name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1;
    const std::string file = name.substr(base);
    if (std::regex_search(file, m, printf_style)) {
        p.prefix = name.substr(0, base) + m.prefix().str();
        p.suffix = m.suffix().str();
        // The leading zero is a group of its own, so %04d gives pad 4; a plain %d has no width and
        // gives pad 1.
        p.pad = m[2].length() ? std::stoi(m[2].str()) : 1;
        return p;
    }
    const size_t hash = file.find('#');
    if (hash == std::string::npos) return std::nullopt;
    // Only the first run of # counts, and its length is the pad: shot.####.exr splits into
    // "shot.", 4 and ".exr". Any later # stays in the suffix.
    size_t end = hash;
    while (end < file.size() && file[end] == '#') ++end;
    p.prefix = name.substr(0, base) + file.substr(0, hash);
    p.suffix = file.substr(end);
    p.pad = int(end - hash);
    return p;
}

std::vector<int> ParseFrameRange(const std::string& option, const std::string& text) {
    // At most nine digits are accepted, so stoi cannot overflow an int. The optional minus before
    // each number lets "-5--1" split into -5 and -1.
    static const std::regex range(R"((-?\d{1,9})(?:-(-?\d{1,9}))?)");
    std::smatch m;
    if (!std::regex_match(text, m, range))
        throw UsageError(option, "\"" + text + "\" is not a frame range A-B");
    const int a = std::stoi(m[1].str());
    const int b = m[2].matched ? std::stoi(m[2].str()) : a;
    CheckFrame(option, a);
    CheckFrame(option, b);
    if (b < a) throw UsageError(option, "\"" + text + "\" ends before it starts");
    std::vector<int> frames;
    // Both ends are included: 3-5 gives 3, 4, 5, and a single number gives a list of one.
    for (int f = a; f <= b; ++f) frames.push_back(f);
    return frames;
}

std::vector<int> FramesOnDisk(const FramePattern& pattern) {
    namespace fs = std::filesystem;
    const fs::path prefix(pattern.prefix);
    const fs::path dir = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
    const std::string head = prefix.filename().string();
    // A set puts the frames in rising order whatever order the directory lists them in.
    std::set<int> frames;
    std::error_code ec;
    // A folder that cannot be opened gives an end iterator through ec, and so an empty list.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // The name must be longer than head and suffix together, which leaves at least one
        // character for the number and keeps the two from overlapping.
        if (n.size() <= head.size() + pattern.suffix.size() || n.rfind(head, 0) != 0 ||
            n.compare(n.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
            continue;
        const std::string digits = n.substr(head.size(), n.size() - head.size() - pattern.suffix.size());
        if (digits.size() < size_t(pattern.pad) || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int f = std::stoi(digits);
        // The number must format back to the same name: with pad 4, 00012 is refused because frame
        // 12 is written 0012. The bare name is compared too, because a pattern without a folder
        // has dir "." and dir / n would begin with "./".
        if (pattern.Name(f) == (dir / n).string() || pattern.Name(f) == n) frames.insert(f);
    }
    return {frames.begin(), frames.end()};
}

Progress::Progress(int total, bool quiet)
    : total_(total), quiet_(quiet), tty_(isatty(fileno(Err())) == 1), start_(std::chrono::steady_clock::now()) {}

// Counts the frame even when quiet, as Finish and FrameFailed read done_. The rate is the average
// since construction: 10 of 400 frames after 5 s is 2 fps, so 390 / 2 = 195 s, shown as 3:15.
void Progress::FrameDone(const std::string& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (quiet_) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = secs > 0 ? done_ / secs : 0;
    if (tty_) {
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
    ++failed_;
    // On a terminal the progress line is cleared first, then written again by the next frame.
    std::fprintf(Err(), "%sdefocara: frame %d: %s\n", tty_ && !quiet_ && done_ > 0 ? "\r\033[K" : "", frame,
                 why.c_str());
    std::fflush(Err());
}

// Reads the counters without the lock, so call it once no thread can still report a frame.
void Progress::Finish() {
    if (quiet_) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (tty_) std::fputc('\n', Err());
    std::fprintf(Err(), "%d frame%s in %.2f s (%.1f fps)", done_, done_ == 1 ? "" : "s", secs,
                 secs > 0 ? done_ / secs : 0.0);
    if (failed_ > 0) std::fprintf(Err(), ", %d failed", failed_);
    std::fputc('\n', Err());
}

int RunFrames(const std::vector<int>& frames, const FrameStages& stages, Progress& progress,
              const std::function<std::string(int)>& output_name) {
    // Reading (decoding) and writing (encoding) a frame each take about as
    // long as rendering it, so a few of each are kept in flight.
    constexpr size_t kReadsAhead = 4, kWritesInFlight = 8;
    std::deque<std::pair<int, std::future<FrameJob>>> reads;
    std::deque<std::pair<int, std::future<void>>> writes;
    size_t next_read = 0;
    // Tops the queue up to kReadsAhead. Several reads can run at once, also beside a render and
    // writes, so the stage functions must allow that.
    auto start_reads = [&] {
        for (; next_read < frames.size() && reads.size() < kReadsAhead; ++next_read) {
            const int frame = frames[next_read];
            reads.emplace_back(frame, std::async(std::launch::async, [&stages, frame] {
                                   FrameJob job;
                                   job.frame = frame;
                                   stages.read(job);
                                   return job;
                               }));
        }
    };
    int failures = 0;
    // Must be called from inside a catch block, where current_exception still holds the error. It
    // runs only on the calling thread, so failures needs no lock.
    auto fail = [&](int frame) {
        ++failures;
        stages.failed(frame, std::current_exception());
    };
    auto finish_write = [&] {
        auto [frame, written] = std::move(writes.front());
        writes.pop_front();
        try {
            written.get();
        } catch (...) {
            fail(frame);
        }
    };
    start_reads();
    while (!reads.empty()) {
        auto [frame, read] = std::move(reads.front());
        reads.pop_front();
        // Refills before waiting on this frame, so the next reads run during its render: with
        // frames 1 to 10, taking frame 1 starts the read of 5.
        start_reads();
        std::shared_ptr<FrameJob> job;
        try {
            // get() rethrows what the read threw, so one catch serves both read and render. The
            // job is shared because the writing thread keeps it after this loop has moved on.
            job = std::make_shared<FrameJob>(read.get());
            stages.render(*job);
        } catch (...) {
            fail(frame);
            job.reset();
        }
        // Collects finished writes from the front without waiting; with kWritesInFlight of them
        // pending, it waits for the oldest, which bounds the frames held in memory.
        while (!writes.empty() && (writes.size() >= kWritesInFlight ||
                                   writes.front().second.wait_for(std::chrono::seconds(0)) ==
                                       std::future_status::ready))
            finish_write();
        if (!job) continue;
        writes.emplace_back(frame, std::async(std::launch::async, [&stages, &progress, &output_name, job] {
                                stages.write(*job);
                                progress.FrameDone(output_name(job->frame));
                            }));
    }
    while (!writes.empty()) finish_write();
    return failures;
}

}  // namespace dcli
