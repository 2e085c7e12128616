/*
 * Works out the state of each chunk of a job by combining the record's attempts, the scheduler's
 * answer and the frames found on disk. The scheduler, the output frames and the job's folder are
 * each read once before the loop over chunks, which then only looks things up, apart from opening
 * the logs of unfinished tasks. What is on disk outweighs how a task ended: a chunk with all its
 * frames is done even if its task failed.
 */
#include "cli/farm/survey.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <unordered_set>

#include "cli/base/error.h"
#include "cli/farm/slurm.h"
#include "cli/run/frame_pattern.h"

namespace dcli::farm {
namespace {

// What of a task's log is read, and of each line shown.
constexpr size_t kLogBytes = 16 << 20;
constexpr size_t kLineChars = 400;

bool Among(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s == w) return true;
    return false;
}

// The line without the time stamp it starts with, if it does
// ("2024-05-01T10:00:03+0200 ", "2024-05-01 10:00:03.250 ", "[10:00:03] "):
// up to three words of digits and date or time marks.
std::string WithoutTimeStamp(const std::string& line) {
    // at moves past one accepted word at a time. For "2024-05-01 10:00:03.250 defocara: ..." it
    // goes to 11, then 24, and stops there because the next word has other letters.
    size_t at = 0;
    for (int words = 0; words < 3; ++words) {
        const size_t space = line.find(' ', at);
        if (space == std::string::npos || space == at) break;
        const std::string word = line.substr(at, space - at);
        // A word must also hold a digit, so one made of marks alone, such as "---", is kept as
        // text.
        if (word.find_first_not_of("0123456789:.,-+TZ[]") != std::string::npos ||
            word.find_first_of("0123456789") == std::string::npos)
            break;
        at = space + 1;
    }
    return line.substr(at);
}

// The names in a folder, from one listing.
std::unordered_set<std::string> NamesIn(const std::string& folder) {
    std::unordered_set<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty set instead of an
    // exception; Survey then reads no logs.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

std::vector<std::string> FailureLines(const std::string& log_text, size_t most) {
    std::vector<std::string> lines;
    std::istringstream in(log_text);
    // The count is tested before reading, so the scan stops as soon as enough lines are found, and
    // a limit of 0 reads nothing.
    for (std::string raw; lines.size() < most && std::getline(in, raw);) {
        const std::string line = WithoutTimeStamp(raw);
        std::string kept;
        // rfind at position 0 is a prefix test; the 10 characters dropped are the prefix itself. A
        // slurmstepd line is kept whole, and only if it carries the "*** " mark.
        if (line.rfind("defocara: ", 0) == 0)
            kept = line.substr(10);
        else if (line.rfind("slurmstepd", 0) == 0 && line.find("*** ") != std::string::npos)
            kept = line;
        else
            continue;
        if (kept.size() > kLineChars) kept = kept.substr(0, kLineChars) + "...";
        lines.push_back(OneLine(kept));
    }
    return lines;
}

// Walks the range and the sorted list together, so the cost is one pass, not a search per frame.
// With 1, 2, 4, 4, 7 on disk, the range 2-5 gives 3 and 5: the inner loop steps over the repeated
// 4. An unsorted list would give wrong answers.
std::vector<int> Missing(const std::vector<int>& on_disk, int first, int last) {
    std::vector<int> missing;
    auto it = std::lower_bound(on_disk.begin(), on_disk.end(), first);
    for (int f = first; f <= last; ++f) {
        while (it != on_disk.end() && *it < f) ++it;
        if (it == on_disk.end() || *it != f) missing.push_back(f);
    }
    return missing;
}

std::vector<ChunkState> Survey(const Job& job) {
    std::vector<std::string> ids;
    // Attempts are visited oldest first and overwrite each other, so a retried task ends up with
    // its newest attempt; -1 stays for one never submitted. Task ids index this directly and must
    // lie in 0 to Chunks() - 1.
    std::vector<int> latest(size_t(job.Chunks()), -1);  // the attempt that ran each task last
    for (size_t i = 0; i < job.attempts.size(); ++i) {
        const Attempt& a = job.attempts[i];
        // An attempt with no cluster recorded is let through unchecked. The check precedes the
        // query because job ids mean something only within one cluster.
        if (!a.cluster.empty() && a.cluster != ThisCluster().name)
            throw Error(job.folder, "job " + a.job + " was submitted to cluster " + a.cluster +
                                        ", and this machine's Slurm is cluster " + ThisCluster().name +
                                        ": ask from a machine of cluster " + a.cluster);
        ids.push_back(a.job);
        for (int t : a.chunks) latest[size_t(t)] = int(i);
    }
    // Must come before the disk is listed. The other way round, a task that finished in between
    // would look ended with frames missing, and so failed.
    const auto known = TaskStates(ids);
    const std::vector<int> on_disk = FramesOnDisk(ParsePattern(job.output).value());
    const std::unordered_set<std::string> in_folder = NamesIn(job.folder);  // the logs there, looked up once
    std::vector<ChunkState> chunks;
    for (int t = 0; t < job.Chunks(); ++t) {
        ChunkState c;
        c.task = t;
        std::tie(c.first, c.last) = job.FramesOf(t);
        if (const int i = latest[size_t(t)]; i >= 0) {
            c.job = job.attempts[size_t(i)].job;
            if (const auto states = known.find(c.job); states != known.end())
                if (const auto state = states->second.find(t); state != states->second.end()) {
                    c.scheduler = state->second.state;
                    // The low seven bits hold the signal: 9 gives signal 9, while exit code 1,
                    // stored as 256, gives 0. All seven bits set does not mean death by a signal.
                    const int signal = state->second.wait_status & 0x7f;
                    if (signal != 0 && signal != 0x7f) c.signal = signal;
                }
        }
        c.missing = Missing(on_disk, c.first, c.last);
        // The order of these tests is the rule. Live states come first, so a retry still running
        // is not called done because old frames exist; then the disk; then a cancel. Whatever is
        // left with frames missing is failed, including tasks never submitted or forgotten by the
        // scheduler.
        if (Among(c.scheduler, {"PENDING", "CONFIGURING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "RESIZING",
                                "SUSPENDED"}))
            c.kind = ChunkState::kPending;
        else if (Among(c.scheduler, {"RUNNING", "COMPLETING", "STAGE_OUT", "SIGNALING"}))
            c.kind = ChunkState::kRunning;
        else if (c.missing.empty())
            c.kind = ChunkState::kDone;
        else if (c.scheduler == "CANCELLED")
            c.kind = ChunkState::kCancelled;  // a cancel sends a signal too: it is not the task's failure
        else
            c.kind = ChunkState::kFailed;
        if (c.kind != ChunkState::kFailed) c.signal = 0;
        // A failed task without a log never started, or its log was removed.
        if (c.Unfinished() && !c.job.empty() &&
            in_folder.count(std::filesystem::path(job.Log(c.job, t)).filename().string()))
            if (const std::optional<std::string> log = ReadRegularFile(job.Log(c.job, t), kLogBytes, false))
                c.failures = FailureLines(*log);
        chunks.push_back(std::move(c));
    }
    return chunks;
}

std::string ChunkState::Word() const {
    switch (kind) {
    case kPending: return "pending";
    case kRunning: return "running";
    case kDone: return "done";
    case kCancelled: return "cancelled";
    // Failed chunks leave the switch to get a more exact word from the checks below.
    case kFailed:
    case kKinds: break;
    }
    if (job.empty()) return "never submitted";
    if (scheduler.empty()) return "stopped";  // the scheduler has forgotten it
    // The task ended well by Slurm's account, yet frames are missing, or the chunk would be done.
    if (scheduler == "COMPLETED") return "incomplete";
    std::string w = scheduler;
    // "TIMEOUT" becomes "timeout". The cast keeps tolower within the values it is defined for.
    for (char& ch : w) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return OneLine(w);
}

}  // namespace dcli::farm
