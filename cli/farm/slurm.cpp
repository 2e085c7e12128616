/*
 * Runs Slurm's command-line programs as argument lists and turns their text output into values.
 * Submitting builds an sbatch command, reads the job id from its reply and returns an attempt that
 * lists its tasks explicitly. Asking for states makes one squeue call for a whole list of jobs and
 * files the answers by job and task. The cluster's details come from scontrol and are kept for the
 * life of the process. Failures leave as Error, worded from the program's own standard error where
 * it wrote something.
 */
#include "cli/farm/slurm.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/base/spawn.h"

namespace dcli::farm {
namespace {

// Works on its own copy. The casts matter because isspace is undefined for negative char values,
// which bytes above 127 can be.
std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

// A Slurm command's complaint as one line: its last line, without the
// command's own prefix ("sbatch: error: ...").
std::string Complaint(const std::string& program, const std::string& err, const char* otherwise) {
    // Blank lines never replace what is held, so trailing empty output does not hide the message.
    std::string last;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (!Trim(line).empty()) last = Trim(line);
    // The longer prefixes must be tried first: with ": " in front, "sbatch: error: no partition"
    // would come out as "error: no partition" instead of "no partition".
    for (const char* kind : {": error: ", ": fatal: ", ": "})
        if (last.rfind(program + kind, 0) == 0) {
            last = last.substr(program.size() + std::strlen(kind));
            break;
        }
    return last.empty() ? otherwise : last;
}

Cluster AskCluster() {
    const ProgramResult r = RunProgram({"scontrol", "show", "config"});
    if (r.status != 0) throw Error("scontrol", Complaint("scontrol", r.err, "cannot tell which cluster this is"));
    Cluster c;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first '=', so a value may itself contain one; lines without any, such as
        // headings, are passed over.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "ClusterName") c.name = value;
        if (key == "MaxArraySize") {
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // A value that does not parse, overflows int or is not positive leaves the default in
            // place.
            if (ec == std::errc() && n > 0) c.max_array_size = n;
        }
    }
    // Comes after the parse so that it overrides scontrol's name; the array limit still comes from
    // scontrol.
    if (const char* name = std::getenv("SLURM_CLUSTER_NAME"); name && *name) c.name = name;
    if (!IsClusterName(c.name))
        throw Error("scontrol", "the cluster's name " + Shown(c.name) + " is not one a job record can be kept under");
    return c;
}

}  // namespace

const Cluster& ThisCluster() {
    // Initialised on the first call, also when threads race to it. If AskCluster throws, nothing
    // is stored and the next call asks again.
    static const Cluster cluster = AskCluster();
    return cluster;
}

Attempt Submit(const Job& job, const std::vector<int>& tasks) {
    std::vector<std::string> argv = {"sbatch", "--parsable"};
    // With no tasks given, no --array is passed and the script's own settings stand. Otherwise a
    // positive max_running is appended after '%', Slurm's limit on tasks running at once: 4 gives
    // a list ending in "%4".
    if (!tasks.empty()) {
        std::string list = Ranges(tasks, ",");
        if (job.max_running > 0) list += "%" + std::to_string(job.max_running);
        argv.push_back("--array=" + list);
    }
    // Only whether the read succeeds matters here; the contents are dropped.
    if (!ReadRegularFile(job.Script(), 0, false)) throw Error(job.Script(), "not a regular file that can be read");
    argv.push_back(job.Script());
    const ProgramResult r = RunProgram(argv);
    // "ID" or, where it names the cluster, "ID;CLUSTER".
    const std::string out = Trim(r.out);
    // "123;alpha" gives job 123 on cluster alpha. Without a semicolon find returns npos, and
    // substr(0, npos) takes the whole reply as the id.
    const size_t semicolon = out.find(';');
    Attempt a;
    a.job = out.substr(0, semicolon);
    a.cluster = semicolon == std::string::npos ? ThisCluster().name : out.substr(semicolon + 1);
    // A zero exit status is not enough: a reply that holds no job id counts as a refusal too.
    if (r.status != 0 || !IsJobId(a.job)) throw Error("sbatch", Complaint("sbatch", r.err, "refused the job"));
    if (!IsClusterName(a.cluster)) throw Error("sbatch", "named the cluster " + Shown(a.cluster) + ", not a name");
    // The empty list is spelled out as 0 to Chunks() - 1, so that a reader of the attempt, such as
    // Survey, needs no special case for "all".
    if (tasks.empty()) {
        for (int t = 0; t < job.Chunks(); ++t) a.chunks.push_back(t);
    } else {
        a.chunks = tasks;
    }
    return a;
}

std::map<std::string, std::map<int, TaskState>> TaskStates(const std::vector<std::string>& jobs) {
    std::map<std::string, std::map<int, TaskState>> states;
    const std::string list = Join(jobs, ",");
    // No jobs, no question: squeue is not started.
    if (list.empty()) return states;
    // The array's job id, the task's index in it, its state and exit code,
    // each field wide enough never to be cut.
    const ProgramResult r = RunProgram({"squeue", "--noheader", "--array", "--states=all", "--jobs=" + list,
                                        "--Format=ArrayJobID:24,ArrayTaskID:12,State:24,exit_code:12"});
    if (r.status != 0) {
        if (r.err.find("Invalid job id") != std::string::npos) return states;  // one job, forgotten
        throw Error("squeue", Complaint("squeue", r.err, "failed"));
    }
    // The whole text must be a number of 0 or more, so "N/A" and "3x" are refused. *n may have
    // been written even then: "3x" leaves 3 in it.
    auto number = [](const std::string& text, int* n) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *n);
        return ec == std::errc() && end == text.data() + text.size() && *n >= 0;
    };
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string job, task, state, exit_code;
        int t = -1, status = 0;
        // A line without a plain task index is skipped, not treated as an error.
        if (!(fields >> job >> task >> state) || !IsJobId(job) || !number(task, &t)) continue;
        // The exit code may be absent. One that fails to parse is reset to 0, as number() may have
        // left part of it in status.
        if (fields >> exit_code && !number(exit_code, &status)) status = 0;
        states[job][t] = {state, status};
    }
    return states;
}

}  // namespace dcli::farm
