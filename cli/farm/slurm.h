// Talking to Slurm, through its own commands (never a shell): which cluster
// this machine's Slurm is, submitting a batch script as a job array, and
// what the scheduler knows of each task. Queueing, placement and retries
// are the scheduler's; this only asks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/farm/record.h"

namespace dcli::farm {

// What `scontrol show config` says of the cluster this machine submits to
// (SLURM_CLUSTER_NAME, which Slurm sets inside a job, names it first).
// Asked once a process; throws Error with scontrol's words when it cannot.
struct Cluster {
    std::string name;
    int max_array_size = 1001;  // Slurm's default: task ids stay below it
};
const Cluster& ThisCluster();

// Submits the record's batch script for `tasks` (all of them when empty)
// and returns the job id and the cluster that took it; throws Error with
// sbatch's own words when it refuses.
Attempt Submit(const Job& job, const std::vector<int>& tasks);

// A task as the scheduler knows it: its state (RUNNING, FAILED, ...) and,
// once it ended, how: its exit code as a wait status (a signal in the low
// seven bits, the status above them).
struct TaskState {
    std::string state;
    int wait_status = 0;
};

// Each task of these job arrays by job id and task id, from one call of
// squeue; a job the scheduler has forgotten is not there.
std::map<std::string, std::map<int, TaskState>> TaskStates(const std::vector<std::string>& jobs);

}  // namespace dcli::farm
