// A shot's job record: kept beside its outputs (job.json), read back by
// status and retry, and found from a job id through an index in the user's
// state folder keyed by the cluster and the id. A record is outside input
// (a hand-edited or damaged file): everything read from it is bounded and
// checked, and every path made from it stays in its folder.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dcli::farm {

// Slurm takes no job array larger than this (its MaxArraySize's ceiling).
constexpr int kMaxTasks = 4000001;

// One submission: a job array on a cluster and the chunks (array task ids)
// it runs, in ascending order.
struct Attempt {
    std::string job;
    std::string cluster;  // "" in records written before clusters were kept
    std::vector<int> chunks;
};

struct Job {
    std::string folder;          // the record, the batch script and the task logs
    std::string output;          // the output pattern, absolute
    int first = 0, last = 0;     // the shot's frames
    int chunk = 1;               // frames per task
    int max_running = 0;         // tasks at once; 0: as many as the scheduler runs
    std::vector<Attempt> attempts;  // the submission, then each retry

    int Chunks() const { return (last - first) / chunk + 1; }
    std::pair<int, int> FramesOf(int task) const;
    std::string Script() const { return folder + "/render.sbatch"; }
    std::string Log(const std::string& job, int task) const;
};

// Whether the record can take one more submission of `tasks` tasks and
// still be read back (a record holds at most 1000 submissions).
bool RoomForAttempt(const Job& job, size_t tasks);

// A job id as Slurm hands it out: a plain number.
bool IsJobId(const std::string& s);
// A cluster's name as it can key the index: letters, digits, '_', '-', '.'
// (not first), at most 64.
bool IsClusterName(const std::string& s);

// The record's folder for an output pattern: beside the outputs, named after them.
std::string FolderFor(const std::string& output_pattern);

// The job record in `folder`, written whole by a rename. Load throws Error,
// "a damaged job record" for anything but a record this command could have
// written: a file that is not regular, too large, out of bounds or
// inconsistent.
void Save(const Job& job);
Job Load(const std::string& folder);

// Where `job_or_folder` (a job id of a submission or a retry on `cluster`,
// or the record's folder) keeps its record; throws Error when it is
// neither. Records kept before the index had clusters are found by the id
// alone.
std::string FindFolder(const std::string& job_or_folder, const std::string& cluster);
// Remembers which folder a job id of `cluster` belongs to, for FindFolder.
void Remember(const std::string& cluster, const std::string& job_id, const std::string& folder);

// Up to `limit` bytes of a regular file: nullopt for one that cannot be
// opened, is not regular (a pipe would block the reader) or, when `whole`,
// is larger; else its first `limit` bytes.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit, bool whole = true);

// "3-5,9": ascending numbers as ranges, joined by `separator`.
std::string Ranges(const std::vector<int>& numbers, const char* separator = ", ");

}  // namespace dcli::farm
