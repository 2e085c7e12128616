#include "cli/farm/slurm.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "cli/base/error.h"
#include "cli/base/shell_quote.h"
#include "cli/base/spawn.h"
#include "cli/run/frame_pattern.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace dcli::farm {
namespace {

constexpr const char* kRecord = "job.json";

std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

// Writes `text` to `path` through a temporary file renamed into place.
void WriteWhole(const fs::path& path, const std::string& text) {
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".part-" + std::to_string(getpid()));
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) throw Error(temp.string(), "cannot be written");
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw Error(path.string(), "cannot be written");
    }
}

fs::path JobIndex() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && *state) return fs::path(state) / "defocara" / "farm-jobs";
    if (home && *home) return fs::path(home) / ".local" / "state" / "defocara" / "farm-jobs";
    return {};
}

bool IsJobId(const std::string& s) {
    return !s.empty() && s.size() < 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Slurm command's complaint as one line: its last line, without the
// command's own prefix ("sbatch: error: ...").
std::string Complaint(const std::string& program, const std::string& err, const char* otherwise) {
    std::string last;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (!Trim(line).empty()) last = Trim(line);
    for (const char* kind : {": error: ", ": fatal: ", ": "})
        if (last.rfind(program + kind, 0) == 0) {
            last = last.substr(program.size() + std::strlen(kind));
            break;
        }
    return last.empty() ? otherwise : last;
}

// Each task of a job array as the scheduler knows it, by task id; empty
// once the scheduler has forgotten the job.
std::map<int, std::string> TaskStates(const std::string& job) {
    const ProgramResult r =
        RunProgram({"squeue", "--noheader", "--array", "--states=all", "--jobs=" + job, "--format=%K %T"});
    std::map<int, std::string> states;
    if (r.status != 0) {
        if (r.err.find("Invalid job id") != std::string::npos) return states;
        throw Error("squeue", Complaint("squeue", r.err, "failed"));
    }
    std::istringstream lines(r.out);
    std::string task, state;
    while (lines >> task >> state)
        if (IsJobId(task)) states[std::stoi(task)] = state;
    return states;
}

bool Among(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s == w) return true;
    return false;
}

// What a failed task's log says went wrong: our failure lines and the
// scheduler's note of a cancel or a time limit.
std::vector<std::string> FailureLines(const std::string& log) {
    std::vector<std::string> lines;
    std::ifstream f(log);
    for (std::string line; std::getline(f, line) && lines.size() < 10;) {
        if (line.rfind("defocara: ", 0) == 0)
            lines.push_back(line.substr(10));
        else if (line.find("*** ") != std::string::npos && line.rfind("slurmstepd", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::pair<int, int> Job::FramesOf(int task) const {
    const int a = first + task * chunk;
    return {a, std::min(last, a + chunk - 1)};
}

std::string Job::Log(const std::string& job, int task) const {
    return folder + "/" + job + "_" + std::to_string(task) + ".log";
}

std::string FolderFor(const std::string& output_pattern) {
    const fs::path prefix(ParsePattern(output_pattern).value().prefix);
    std::string stem = prefix.filename().string();
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '_' || stem.back() == '-')) stem.pop_back();
    if (stem.empty()) stem = "defocara";
    return (prefix.parent_path() / (stem + ".farm")).string();
}

void Save(const Job& job) {
    json attempts = json::array();
    for (const Attempt& a : job.attempts) attempts.push_back({{"job", a.job}, {"tasks", a.chunks}});
    const json j = {{"output", job.output},           {"first", job.first}, {"last", job.last},
                    {"chunk", job.chunk},             {"max_running", job.max_running},
                    {"attempts", std::move(attempts)}};
    WriteWhole(fs::path(job.folder) / kRecord, j.dump(2) + "\n");
}

Job Load(const std::string& folder) {
    const fs::path path = fs::path(folder) / kRecord;
    std::ifstream f(path);
    if (!f) throw Error(path.string(), "no job record here");
    Job job;
    try {
        const json j = json::parse(f);
        job.folder = folder;
        job.output = j.at("output").get<std::string>();
        job.first = j.at("first").get<int>();
        job.last = j.at("last").get<int>();
        job.chunk = j.at("chunk").get<int>();
        job.max_running = j.at("max_running").get<int>();
        for (const json& a : j.at("attempts"))
            job.attempts.push_back({a.at("job").get<std::string>(), a.at("tasks").get<std::vector<int>>()});
    } catch (const json::exception&) {
        throw Error(path.string(), "a damaged job record");
    }
    if (job.chunk < 1 || job.last < job.first || !ParsePattern(job.output))
        throw Error(path.string(), "a damaged job record");
    return job;
}

void Remember(const std::string& job_id, const std::string& folder) {
    const fs::path index = JobIndex();
    if (index.empty()) return;
    std::error_code ec;
    fs::create_directories(index, ec);
    if (!ec) WriteWhole(index / job_id, folder + "\n");
}

std::string FindFolder(const std::string& job_or_folder) {
    std::error_code ec;
    if (IsJobId(job_or_folder)) {
        std::ifstream f(JobIndex() / job_or_folder);
        std::string folder;
        if (f && std::getline(f, folder) && fs::exists(fs::path(folder) / kRecord, ec)) return folder;
        throw Error("job " + job_or_folder,
                    "not submitted from here (give the folder of its job record, beside the outputs, instead)");
    }
    if (fs::exists(fs::path(job_or_folder) / kRecord, ec)) return fs::absolute(job_or_folder).string();
    throw Error(job_or_folder, "neither a job id nor the folder of a job record");
}

std::string BatchScript(const Job& job, const ScriptOptions& o) {
    static const std::regex partition(R"([A-Za-z0-9_.,-]+)"), time(R"([A-Za-z0-9:-]+)"), name(R"([A-Za-z0-9_.-]+)");
    if (!o.partition.empty() && !std::regex_match(o.partition, partition))
        throw UsageError("--partition", "\"" + o.partition + "\" is not a partition name");
    if (!o.time.empty() && !std::regex_match(o.time, time))
        throw UsageError("--time", "\"" + o.time + "\" is not a time limit (e.g. 2:00:00 or 1-12)");
    if (!std::regex_match(o.name, name)) throw UsageError(o.name, "not a job name");
    // The script's directives take the folder in double quotes, and the
    // scheduler fills in %A and %a: these characters cannot be written there.
    if (job.folder.find_first_of("\"\\%\n\r") != std::string::npos)
        throw UsageError(job.folder, "a folder whose name holds \", \\, % or a line break cannot go in a batch "
                                     "script; give the output another folder");

    const int tasks = job.Chunks();
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "# One array task per chunk of " << job.chunk << " frames, made by `defocara farm submit`.\n"
      << "# Frames whose output exists are skipped: a task run again finishes its chunk.\n"
      << "#SBATCH --job-name=" << o.name << "\n"
      << "#SBATCH --array=0-" << tasks - 1;
    if (job.max_running > 0) s << "%" << job.max_running;
    s << "\n"
      << "#SBATCH --output=\"" << job.folder << "/%A_%a.log\"\n"
      << "#SBATCH --chdir=\"" << job.folder << "\"\n"
      << "#SBATCH --cpus-per-task=" << o.cpus_per_task << "\n";
    if (!o.partition.empty()) s << "#SBATCH --partition=" << o.partition << "\n";
    if (!o.time.empty()) s << "#SBATCH --time=" << o.time << "\n";
    s << "task=${SLURM_ARRAY_TASK_ID:?run this script as a task of a Slurm job array}\n"
      << "first=$((" << job.first << " + task * " << job.chunk << "))\n"
      << "last=$((first + " << job.chunk - 1 << "))\n"
      << "if [ \"$last\" -gt " << job.last << " ]; then last=" << job.last << "; fi\n"
      << "exec";
    for (const std::string& a : o.render) s << " " << ShellQuote(a);
    s << " \"--frames=$first-$last\" --skip-existing --threads " << o.cpus_per_task << "\n";
    return s.str();
}

std::string NodeLocalReason(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    const std::string s = (ec ? fs::absolute(path) : p).string();
    for (const char* local : {"/tmp", "/var/tmp", "/dev/shm", "/run"})
        if (s == local || s.rfind(std::string(local) + "/", 0) == 0)
            return std::string("under ") + local + ", which every machine has of its own";
    fs::path existing = s;
    while (!existing.empty() && !fs::exists(existing, ec)) existing = existing.parent_path();
    struct statfs st {};
    constexpr long kTmpfs = 0x01021994, kRamfs = 0x858458f6;
    if (!existing.empty() && statfs(existing.c_str(), &st) == 0 && (st.f_type == kTmpfs || st.f_type == kRamfs))
        return "on a file system in this machine's memory";
    return "";
}

std::string Submit(const Job& job, const std::vector<int>& tasks) {
    std::vector<std::string> argv = {"sbatch", "--parsable"};
    if (!tasks.empty()) {
        std::string list;
        for (int t : tasks) list += (list.empty() ? "" : ",") + std::to_string(t);
        if (job.max_running > 0) list += "%" + std::to_string(job.max_running);
        argv.push_back("--array=" + list);
    }
    argv.push_back(job.Script());
    const ProgramResult r = RunProgram(argv);
    const std::string out = Trim(r.out);
    const std::string id = out.substr(0, out.find(';'));
    if (r.status != 0 || !IsJobId(id))
        throw Error("sbatch", Complaint("sbatch", r.err, "refused the job"));
    return id;
}

std::vector<ChunkState> Survey(const Job& job) {
    std::vector<std::map<int, std::string>> known;
    for (const Attempt& a : job.attempts) known.push_back(TaskStates(a.job));
    const FramePattern out = ParsePattern(job.output).value();
    std::vector<ChunkState> chunks;
    for (int t = 0; t < job.Chunks(); ++t) {
        ChunkState c;
        c.task = t;
        std::tie(c.first, c.last) = job.FramesOf(t);
        for (size_t i = job.attempts.size(); i-- > 0;) {
            const auto& tasks = job.attempts[i].chunks;
            if (std::find(tasks.begin(), tasks.end(), t) == tasks.end()) continue;
            c.job = job.attempts[i].job;
            const auto state = known[i].find(t);
            if (state != known[i].end()) c.scheduler = state->second;
            break;
        }
        std::error_code ec;
        for (int f = c.first; f <= c.last; ++f)
            if (!fs::exists(out.Name(f), ec)) c.missing.push_back(f);
        if (Among(c.scheduler, {"PENDING", "CONFIGURING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "RESIZING",
                                "SUSPENDED"}))
            c.kind = ChunkState::kPending;
        else if (Among(c.scheduler, {"RUNNING", "COMPLETING", "STAGE_OUT", "SIGNALING"}))
            c.kind = ChunkState::kRunning;
        else if (c.missing.empty())
            c.kind = ChunkState::kDone;
        else
            c.kind = ChunkState::kFailed;
        if (c.kind == ChunkState::kFailed && !c.job.empty()) c.failures = FailureLines(job.Log(c.job, t));
        chunks.push_back(std::move(c));
    }
    return chunks;
}

std::string ChunkState::Word() const {
    switch (kind) {
    case kPending: return "pending";
    case kRunning: return "running";
    case kDone: return "done";
    case kFailed: break;
    }
    if (job.empty()) return "never submitted";
    if (scheduler.empty()) return "stopped";  // the scheduler has forgotten it
    if (scheduler == "COMPLETED") return "incomplete";
    std::string w = scheduler;
    for (char& ch : w) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return w;
}

std::string Ranges(const std::vector<int>& frames) {
    std::string s;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        s += (s.empty() ? "" : ", ") + std::to_string(frames[i]);
        if (j > i) s += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return s;
}

}  // namespace dcli::farm
