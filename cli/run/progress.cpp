#include "cli/run/progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "cli/base/error.h"

namespace dcli {

std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills a struct of this call's own; plain localtime shares one between threads.
    localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

bool ReadFrameLine(const std::string& line, int* done, int* total) {
    const size_t at = line.find("done (");
    if (at == std::string::npos) return false;
    char colon = 0;
    return std::sscanf(line.c_str() + at, "done (%d of %d)%c", done, total, &colon) == 3 && colon == ':';
}

Progress::Progress(int total, Verbosity verbosity, bool numbered)
    : total_(total),
      verbosity_(verbosity),
      numbered_(numbered),
      tty_(isatty(fileno(StdErr())) == 1),
      start_(std::chrono::steady_clock::now()) {}

void Progress::SayPercent() {
    if (tty_ || verbosity_ == Verbosity::Quiet || total_ <= 0) return;
    // Widened before the multiplication so that large counts do not overflow, then rounded down: 3
    // of 48 gives 6, and 100 appears only when all frames are finished.
    const int percent = int(int64_t(done_ + failed_) * 100 / total_);
    // percent_ starts at -1, so a first result of 0% is still printed; with 1000 frames, the 10th
    // to the 19th all give 1% and print it once.
    if (percent == percent_) return;
    percent_ = percent;
    std::fprintf(StdErr(), "PROGRESS: %d%%\n", percent);
}

void Progress::FrameDone(const FrameReport& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    ++done_;
    if (verbosity_ == Verbosity::Quiet) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = secs > 0 ? done_ / secs : 0;
    std::string line = (numbered_ ? "frame " + std::to_string(r.frame) + " done (" : std::string("done (")) +
                       std::to_string(done_) + " of " + std::to_string(total_) + "): " + Shown(r.output);
    if (verbosity_ == Verbosity::Verbose) {
        char took[96];
        std::snprintf(took, sizeof took, " (%.2f s, %d in flight)", r.seconds, r.in_flight);
        line += took + (r.detail.empty() ? std::string() : " " + OneLine(r.detail));
    }
    if (tty_) {
        if (verbosity_ == Verbosity::Verbose) std::fprintf(StdErr(), "\r\033[K%s\n", line.c_str());
        const int left = fps > 0 ? int((total_ - done_) / fps + 0.5) : 0;
        std::fprintf(StdErr(), "\rframe %d of %d  %.1f fps  %d:%02d left   ", done_, total_, fps, left / 60,
                     left % 60);
    } else {
        std::fprintf(StdErr(), "%s %s\n", TimeStamp().c_str(), line.c_str());
        SayPercent();
    }
    std::fflush(StdErr());
}

void Progress::FrameFailed(int frame, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    // Kept apart from done_: a failure moves the percentage on but adds nothing to the frame rate.
    ++failed_;
    // On a terminal the progress line is cleared first, then written again by the next frame.
    std::fprintf(StdErr(), "%sdefocara: frame %d: %s\n",
                 tty_ && verbosity_ != Verbosity::Quiet && done_ > 0 ? "\r\033[K" : "", frame, OneLine(why).c_str());
    SayPercent();
    std::fflush(StdErr());
}

void Progress::Finish() {
    if (verbosity_ == Verbosity::Quiet) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Ends the line that was being rewritten in place, so the summary starts on its own.
    if (tty_) std::fputc('\n', StdErr());
    std::fprintf(StdErr(), "%d frame%s in %.2f s (%.1f fps)", done_, done_ == 1 ? "" : "s", secs,
                 secs > 0 ? done_ / secs : 0.0);
    if (failed_ > 0) std::fprintf(StdErr(), ", %d failed", failed_);
    std::fputc('\n', StdErr());
}

}  // namespace dcli
