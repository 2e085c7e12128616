// What `farm status` shows of a shot and the exit status it ends with, and
// following a job until it ends.
#pragma once

#include <string>
#include <vector>

#include "cli/farm/record.h"
#include "cli/farm/survey.h"

namespace dcli::farm {

// The exit status of a shot's status: 0 when every frame is done, 1 when
// a task or a frame failed (even while others still run: it can be retried
// at once), kStillRunning while tasks are pending or running.
constexpr int kStillRunning = 3;
bool Active(const std::vector<ChunkState>& chunks);  // a task pending or running
int ExitStatus(const std::vector<ChunkState>& chunks);

// "43 of 48 frames done; tasks: 0 pending, 0 running, 2 failed, 4 done"
std::string ProgressLine(const Job& job, const std::vector<ChunkState>& chunks);

// The shot, a line per task (and its failure lines), the progress line.
void PrintStatus(const Job& job, const std::vector<ChunkState>& chunks);

// Follows the shot whose record is in `folder` until no task is pending or
// running, a progress line on standard error whenever it changes (and,
// where standard error is no terminal, "PROGRESS: 42%" after it for a farm
// manager to read), then shows the status; returns its exit status.
int Follow(const std::string& folder);

}  // namespace dcli::farm
