#include "cli/run/progress.h"

#include <unistd.h>

#include <cstdio>

#include "cli/base/error.h"

namespace dcli {

Progress::Progress(int total, bool quiet)
    : total_(total), quiet_(quiet), tty_(isatty(fileno(StdErr())) == 1), start_(std::chrono::steady_clock::now()) {}

void Progress::FrameDone(const std::string& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    ++done_;
    if (quiet_) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = secs > 0 ? done_ / secs : 0;
    if (tty_) {
        const int left = fps > 0 ? int((total_ - done_) / fps + 0.5) : 0;
        std::fprintf(StdErr(), "\rframe %d of %d  %.1f fps  %d:%02d left   ", done_, total_, fps, left / 60,
                     left % 60);
    } else {
        std::fprintf(StdErr(), "frame %d of %d: %s\n", done_, total_, Shown(output).c_str());
    }
    std::fflush(StdErr());
}

void Progress::FrameFailed(int frame, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    ++failed_;
    // On a terminal the progress line is cleared first, then written again by the next frame.
    std::fprintf(StdErr(), "%sdefocara: frame %d: %s\n", tty_ && !quiet_ && done_ > 0 ? "\r\033[K" : "", frame,
                 OneLine(why).c_str());
    std::fflush(StdErr());
}

void Progress::Finish() {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> out(ErrLock());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (tty_) std::fputc('\n', StdErr());
    std::fprintf(StdErr(), "%d frame%s in %.2f s (%.1f fps)", done_, done_ == 1 ? "" : "s", secs,
                 secs > 0 ? done_ / secs : 0.0);
    if (failed_ > 0) std::fprintf(StdErr(), ", %d failed", failed_);
    std::fputc('\n', StdErr());
}

}  // namespace dcli
