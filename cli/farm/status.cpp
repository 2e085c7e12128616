/*
 * Turns a survey of a job's chunks into a progress line, a full report and an exit status. These
 * all work from the same list of chunk states and keep nothing between calls. Following a job
 * repeats load, survey and compare once a second, writes to standard error when the progress line
 * changes, and ends with the full report on standard output.
 */
#include "cli/farm/status.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <thread>

#include "cli/base/error.h"

namespace dcli::farm {
namespace {

// The tasks array is indexed by ChunkState::Kind. kKinds is the enum's last entry and so gives its
// size; a new kind must go before it.
struct Counts {
    long long frames_done = 0, frames = 0;
    int tasks[ChunkState::kKinds] = {};
};

Counts Count(const Job& job, const std::vector<ChunkState>& chunks) {
    Counts n;
    // Widened before the subtraction so that a very large range does not overflow int. Both ends
    // count: frames 1-48 are 48.
    n.frames = (long long)job.last - job.first + 1;
    for (const ChunkState& c : chunks) {
        // Done means not missing from disk, whatever the task's state, so a running or failed task
        // adds the frames it has already written: 12 frames with 5 missing add 7.
        n.frames_done += (c.last - c.first + 1) - (long long)c.missing.size();
        ++n.tasks[c.kind];
    }
    return n;
}

// "PROGRESS: 42%": the frames done, rounded down (100% only once all are).
std::string PercentLine(const Counts& n) {
    // Integer division does the rounding: 43 of 48 is 4300 / 48, shown as 89. With no frames it
    // says 100 and avoids dividing by zero.
    return "PROGRESS: " + std::to_string(n.frames ? n.frames_done * 100 / n.frames : 100) + "%";
}

}  // namespace

bool Active(const std::vector<ChunkState>& chunks) {
    for (const ChunkState& c : chunks)
        if (c.kind == ChunkState::kPending || c.kind == ChunkState::kRunning) return true;
    return false;
}

// Failures are looked for before activity, so one failed chunk decides the result even while
// others are still running.
int ExitStatus(const std::vector<ChunkState>& chunks) {
    for (const ChunkState& c : chunks)
        if (c.Unfinished()) return kRuntimeFailure;
    return Active(chunks) ? kStillRunning : 0;
}

std::string ProgressLine(const Job& job, const std::vector<ChunkState>& chunks) {
    const Counts n = Count(job, chunks);
    char line[256];
    // Counts are picked by kind, as the order shown differs from the enum's. The buffer holds the
    // text with each number at its full width.
    std::snprintf(line, sizeof line,
                  "%lld of %lld frames done; tasks: %d pending, %d running, %d failed, %d cancelled, %d done",
                  n.frames_done, n.frames, n.tasks[ChunkState::kPending], n.tasks[ChunkState::kRunning],
                  n.tasks[ChunkState::kFailed], n.tasks[ChunkState::kCancelled], n.tasks[ChunkState::kDone]);
    return line;
}

void PrintStatus(const Job& job, const std::vector<ChunkState>& chunks) {
    std::printf("job %s: frames %d-%d of %s, %d tasks of %d frames; record and logs in %s\n",
                job.attempts.empty() ? "(none)" : job.attempts.front().job.c_str(), job.first, job.last,
                Shown(job.output).c_str(), job.Chunks(), job.chunk, Shown(job.folder).c_str());
    // Starts at 1 because the heading has already named the first attempt.
    for (size_t i = 1; i < job.attempts.size(); ++i)
        std::printf("retried as job %s: tasks %s\n", job.attempts[i].job.c_str(), Ranges(job.attempts[i].chunks).c_str());
    for (const ChunkState& c : chunks) {
        const int n = c.last - c.first + 1;
        char frames[64];
        // Joined into one string first, so that the column width below pads the pair as a whole.
        std::snprintf(frames, sizeof frames, "%d-%d", c.first, c.last);
        std::printf("task %-3d frames %-11s %-10s %d of %d frames", c.task, frames, c.Word().c_str(),
                    n - int(c.missing.size()), n);
        if (c.Unfinished()) {
            // Survey clears the signal of everything but failed tasks, so a cancelled one prints
            // none. sigabbrev_np returns null for a number it does not know, hence the "?".
            if (c.signal)
                std::printf("; killed by signal %d (SIG%s)", c.signal,
                            sigabbrev_np(c.signal) ? sigabbrev_np(c.signal) : "?");
            std::printf("; missing %s", Ranges(c.missing).c_str());
            if (!c.job.empty()) std::printf("; log %s", Shown(job.Log(c.job, c.task)).c_str());
        }
        std::printf("\n");
        for (const std::string& line : c.failures) std::printf("    %s\n", line.c_str());
    }
    std::printf("%s\n", ProgressLine(job, chunks).c_str());
    std::fflush(stdout);
}

// The record is loaded again on each turn, so attempts added to it while following are picked up.
// last starts empty, which makes the first turn print its line.
int Follow(const std::string& folder) {
    const bool parsable = !isatty(fileno(StdErr()));
    std::string last;
    for (;;) {
        const Job job = Load(folder);
        const std::vector<ChunkState> chunks = Survey(job);
        const std::string line = ProgressLine(job, chunks);
        if (line != last) {
            std::fprintf(StdErr(), "%s\n", line.c_str());
            if (parsable) std::fprintf(StdErr(), "%s\n", PercentLine(Count(job, chunks)).c_str());
            std::fflush(StdErr());
        }
        last = line;
        // Tested after the progress output, so the final change reaches standard error before the
        // report is printed.
        if (!Active(chunks)) {
            PrintStatus(job, chunks);
            return ExitStatus(chunks);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace dcli::farm
