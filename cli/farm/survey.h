// What the scheduler and the outputs on disk say about each chunk of a
// shot, and the failure lines of its task's log.
#pragma once

#include <string>
#include <vector>

#include "cli/farm/record.h"

namespace dcli::farm {

// A chunk as the scheduler and the disk see it.
struct ChunkState {
    int task = 0, first = 0, last = 0;
    std::string job;            // the latest job that ran or runs it
    std::string scheduler;      // the scheduler's state (RUNNING, FAILED, ...); "" when it no longer knows
    std::vector<int> missing;   // frames whose output is not on disk
    std::vector<std::string> failures;  // the failed frames' lines of the task's log
    int signal = 0;             // the signal that ended a failed task, as the scheduler says; 0: none
    enum Kind { kPending, kRunning, kDone, kFailed, kCancelled, kKinds } kind = kPending;
    std::string Word() const;   // pending, running, done, failed, cancelled, timeout, stopped ...
    bool Unfinished() const { return kind == kFailed || kind == kCancelled; }  // ended with frames missing
};
// Throws Error when a submission of the record ran on another cluster than
// this machine's Slurm (its scheduler cannot be asked from here).
std::vector<ChunkState> Survey(const Job& job);

// The lines of a task's log that say what failed: the render's own failure
// lines ("defocara: frame 3: ...", after a time stamp if the line starts
// with one) and the scheduler's note of a cancel or a time limit; at most
// `most`, each one line.
std::vector<std::string> FailureLines(const std::string& log_text, size_t most = 10);

// The frames of [first, last] not among `on_disk` (ascending, as
// FramesOnDisk lists a folder once: a shot of millions of frames is not
// looked up file by file).
std::vector<int> Missing(const std::vector<int>& on_disk, int first, int last);

}  // namespace dcli::farm
