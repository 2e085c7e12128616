/*
 * Keeps a farm job on disk as a JSON record in the job's folder, with an index in the user's state
 * directory that leads from a job id to that folder. Save writes the record through a temporary
 * file, and Load reads it back with a size limit and checks the values before a Job is returned.
 * Remember adds an index entry after a submission, and FindFolder turns an id or a folder name
 * into the folder that Load takes. Nothing is cached between calls. A caller about to add an
 * attempt asks RoomForAttempt first, as it applies the limits that loading enforces.
 */
#include "cli/farm/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/base/error.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/keyframes.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace dcli::farm {
namespace {

constexpr const char* kRecord = "job.json";
// A record this command writes is a few hundred bytes; a pointer in the index one path.
constexpr size_t kMaxRecordBytes = 1 << 20;
constexpr size_t kMaxIndexBytes = 1 << 16;
// Retries of one shot, and every task number they list together.
constexpr size_t kMaxAttempts = 1000;
// Counted over all attempts of a record together: enough for four attempts that each name every
// task of the largest job.
constexpr size_t kMaxTaskEntries = 4 * size_t(kMaxTasks);

// Thrown by the parsing helpers, which do not know the file's path. It does not derive from
// std::exception, so Load has to catch it by name; there the path is added.
struct Damaged {
    std::string why;
};

// Writes `text` to `path` through a temporary file renamed into place.
void WriteWhole(const fs::path& path, const std::string& text) {
    // The temporary file lies in the same folder because a rename cannot cross filesystems. The
    // process id keeps two commands apart: job.json in process 4711 goes through
    // ".job.json.part-4711".
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".part-" + std::to_string(getpid()));
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) throw Error(temp.string(), "cannot be written");
    }
    std::error_code ec;
    // On POSIX the rename replaces an existing file in one step, so a reader finds either the old
    // record or the new one, not half of one. The block above has closed the stream by now.
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw Error(path.string(), "cannot be written");
    }
}

// A variable that is set but empty counts as unset. With neither variable usable the path is
// empty, and both callers test for that before building on it.
fs::path JobIndex() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && *state) return fs::path(state) / "defocara" / "farm-jobs";
    if (home && *home) return fs::path(home) / ".local" / "state" / "defocara" / "farm-jobs";
    return {};
}

// Succeeds only when the whole text is one number that fits an int; a leading minus is accepted
// and left to the caller's range checks.
bool ParseInt(const std::string& s, int& value) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

// "0-5,9" (or, in older records, a list of numbers): task numbers in
// ascending order, each below `tasks`.
std::vector<int> ParseTasks(const json& j, int tasks, size_t& entries) {
    std::vector<std::pair<int, int>> ranges;
    if (j.is_array()) {
        for (const json& t : j) {
            if (!t.is_number_integer()) throw Damaged{"a task that is not a number"};
            const long long n = t.get<long long>();
            if (n < INT32_MIN || n > INT32_MAX) throw Damaged{"task " + std::to_string(n) + " is out of range"};
            ranges.push_back({int(n), int(n)});
        }
    } else if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        // The loop runs while at <= size so that the empty item after a trailing comma is still
        // seen and refused. For "0-5,9" the first pass takes "0-5" and sets at to 4, the second
        // takes "9" and sets at to 6, past the size of 5.
        for (size_t at = 0; at <= s.size();) {
            const size_t comma = std::min(s.find(',', at), s.size());
            const std::string item = s.substr(at, comma - at);
            // The search starts at the second character, so the minus of "-3" is read as a sign
            // and the number is refused below as out of range.
            const size_t dash = item.find('-', 1);
            int a = 0, b = 0;
            if (!ParseInt(item.substr(0, dash), a) ||
                !(dash == std::string::npos ? (b = a, true) : ParseInt(item.substr(dash + 1), b)) || b < a)
                throw Damaged{"tasks \"" + OneLine(s.substr(0, 80)) + "\" are not ranges of task numbers"};
            ranges.push_back({a, b});
            at = comma + 1;
        }
    } else {
        throw Damaged{"tasks that are neither a list nor ranges"};
    }
    std::vector<int> out;
    for (const auto& [a, b] : ranges) {
        if (a < 0 || b >= tasks)
            throw Damaged{"task " + std::to_string(a < 0 ? a : b) + " of a job of " + std::to_string(tasks) + " tasks"};
        // A range must start above the last number taken, so "0-5,5" fails with 5 <= 5. Consumers
        // can rely on ascending numbers without duplicates.
        if (!out.empty() && a <= out.back()) throw Damaged{"task numbers out of order or twice"};
        // Counted before the range is expanded. The counter belongs to the caller and runs on from
        // one attempt to the next, so the limit holds for the record as a whole.
        entries += size_t(b - a) + 1;
        if (entries > kMaxTaskEntries) throw Damaged{"more task numbers than retries could make"};
        for (int t = a; t <= b; ++t) out.push_back(t);
    }
    // An empty JSON list ends up here; an empty string has already failed as an unreadable item.
    if (out.empty()) throw Damaged{"a submission of no tasks"};
    return out;
}

// Read as 64 bits and tested before narrowing, since 4294967297 would otherwise turn into 1. A
// missing key makes at() throw a json exception, which Load reports too.
int Whole(const json& j, const char* key) {
    const json& v = j.at(key);
    if (!v.is_number_integer()) throw Damaged{std::string(key) + " is not a whole number"};
    const long long n = v.get<long long>();
    if (n < INT32_MIN || n > INT32_MAX) throw Damaged{std::string(key) + " is out of range"};
    return int(n);
}

Job Parse(const std::string& folder, const std::string& text) {
    const json j = json::parse(text);
    if (!j.is_object()) throw Damaged{"not an object"};
    Job job;
    // Taken from the caller and not from the text, so a record still loads after its folder has
    // been moved.
    job.folder = folder;
    job.output = j.at("output").get<std::string>();
    job.first = Whole(j, "first");
    job.last = Whole(j, "last");
    job.chunk = Whole(j, "chunk");
    job.max_running = Whole(j, "max_running");
    // The order of these checks matters: the frames are bounded before they are subtracted, and
    // the chunk is known to be 1 or more before Chunks() is asked.
    if (job.first < -kMaxFrame || job.last > kMaxFrame || job.last < job.first)
        throw Damaged{"frames " + std::to_string(job.first) + "-" + std::to_string(job.last)};
    if (job.chunk < 1 || job.chunk > job.last - job.first + 1)
        throw Damaged{"chunks of " + std::to_string(job.chunk) + " frames"};
    if (job.Chunks() > kMaxTasks)
        throw Damaged{std::to_string(job.Chunks()) + " tasks, more than a job array holds"};
    // 0 is valid here: it is what a submission without --max-running saves.
    if (job.max_running < 0 || job.max_running > kMaxTasks) throw Damaged{"max_running is out of range"};
    // The path must mean the same from any working directory and hold a frame pattern, because the
    // farm commands take the parsed pattern without testing it again. A NUL would cut the name
    // short in system calls.
    if (job.output.empty() || job.output.front() != '/' || job.output.find('\0') != std::string::npos ||
        !ParsePattern(job.output))
        throw Damaged{"the output is no absolute frame pattern"};
    const json& attempts = j.at("attempts");
    if (!attempts.is_array() || attempts.size() > kMaxAttempts) throw Damaged{"attempts out of bounds"};
    size_t entries = 0;
    for (const json& a : attempts) {
        Attempt attempt;
        attempt.job = a.at("job").get<std::string>();
        // The id becomes part of file names, in Log and in the index, so nothing but digits is let
        // through.
        if (!IsJobId(attempt.job)) throw Damaged{"job id " + Shown(attempt.job.substr(0, 80)) + " is not a number"};
        if (a.contains("cluster")) {
            attempt.cluster = a.at("cluster").get<std::string>();
            if (!IsClusterName(attempt.cluster))
                throw Damaged{"cluster " + Shown(attempt.cluster.substr(0, 80)) + " is not a cluster's name"};
        }
        attempt.chunks = ParseTasks(a.at("tasks"), job.Chunks(), entries);
        job.attempts.push_back(std::move(attempt));
    }
    return job;
}

}  // namespace

// Mirrors the bounds in Parse with the new attempt counted in: 999 attempts leave room for one
// more, 1000 do not.
bool RoomForAttempt(const Job& job, size_t tasks) {
    size_t entries = tasks;
    for (const Attempt& a : job.attempts) entries += a.chunks.size();
    return job.attempts.size() < kMaxAttempts && entries <= kMaxTaskEntries;
}

bool IsJobId(const std::string& s) {
    return !s.empty() && s.size() < 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name becomes a folder in the index. Without slashes or a leading dot it cannot be ".." or
// lead out of the index.
bool IsClusterName(const std::string& s) {
    return !s.empty() && s.size() <= 64 && s.front() != '.' && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
           });
}

// The last task may be shorter: with frames 101-110 in chunks of 4, task 2 starts at 101 + 2 * 4 =
// 109 and ends at min(110, 112) = 110.
std::pair<int, int> Job::FramesOf(int task) const {
    const int a = first + task * chunk;
    return {a, std::min(last, a + chunk - 1)};
}

std::string Job::Log(const std::string& job, int task) const {
    return folder + "/" + job + "_" + std::to_string(task) + ".log";
}

std::string FolderFor(const std::string& output_pattern) {
    // A prefix of "/show/beauty." gives "/show/beauty.farm". With "/show/" there is no name left,
    // and the folder is "/show/defocara.farm". The argument must hold a pattern, or value()
    // throws.
    const fs::path prefix(ParsePattern(output_pattern).value().prefix);
    std::string stem = prefix.filename().string();
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '_' || stem.back() == '-')) stem.pop_back();
    if (stem.empty()) stem = "defocara";
    return (prefix.parent_path() / (stem + ".farm")).string();
}

std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit, bool whole) {
    // Opened without waiting (a pipe's writer may never come) and checked
    // through the handle, so what is read is the file that was checked.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // With whole set, a file above the limit is refused; without it, the first limit bytes are
    // returned. Each way out from here on has to close the handle.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (whole && size_t(st.st_size) > limit)) {
        close(fd);
        return std::nullopt;
    }
    std::string text(std::min(size_t(st.st_size), limit), '\0');
    size_t got = 0;
    // A read may return less than was asked for, so it is repeated until the size seen by fstat is
    // reached. If the file ends sooner, resize cuts the text to what was read.
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    text.resize(got);
    return text;
}

void Save(const Job& job) {
    json attempts = json::array();
    for (const Attempt& a : job.attempts) {
        // Stored in the compact form that ParseTasks reads back: tasks 0, 1, 2 and 5 become
        // "0-2,5".
        json attempt = {{"job", a.job}, {"tasks", Ranges(a.chunks, ",")}};
        if (!a.cluster.empty()) attempt["cluster"] = a.cluster;  // "" in records kept before clusters were
        attempts.push_back(std::move(attempt));
    }
    const json j = {{"output", job.output},           {"first", job.first}, {"last", job.last},
                    {"chunk", job.chunk},             {"max_running", job.max_running},
                    {"attempts", std::move(attempts)}};
    WriteWhole(fs::path(job.folder) / kRecord, j.dump(2) + "\n");
}

Job Load(const std::string& folder) {
    const std::string path = (fs::path(folder) / kRecord).string();
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link is reported as a damaged
    // record below and not as a missing one.
    if (!fs::exists(fs::symlink_status(path, ec))) throw Error(path, "no job record here");
    const std::optional<std::string> text = ReadRegularFile(path, kMaxRecordBytes);
    if (!text) throw Error(path, "a damaged job record: not a regular file of at most 1 MiB that can be read");
    try {
        return Parse(folder, *text);
    } catch (const Damaged& d) {
        throw Error(path, "a damaged job record: " + d.why);
    } catch (const json::exception&) {
        throw Error(path, "a damaged job record");
    }
}

void Remember(const std::string& cluster, const std::string& job_id, const std::string& folder) {
    const fs::path index = JobIndex();
    // The index is a convenience: with no place for it, or when its folder cannot be made, the job
    // can still be reached by giving its folder.
    if (index.empty() || !IsJobId(job_id)) return;
    // Ids of different clusters may coincide, so each cluster has its own folder. Without a usable
    // name the entry goes to the top level, which FindFolder searches second.
    const fs::path place = IsClusterName(cluster) ? index / cluster : index;
    std::error_code ec;
    fs::create_directories(place, ec);
    if (!ec) WriteWhole(place / job_id, folder + "\n");
}

std::string FindFolder(const std::string& job_or_folder, const std::string& cluster) {
    std::error_code ec;
    // A name made of digits alone is taken as a job id even if a folder is called that; such a
    // folder can be given as "./1234".
    if (IsJobId(job_or_folder)) {
        const fs::path index = JobIndex();
        std::vector<fs::path> pointers;
        if (!index.empty() && IsClusterName(cluster)) pointers.push_back(index / cluster / job_or_folder);
        if (!index.empty()) pointers.push_back(index / job_or_folder);  // kept before clusters were
        for (const fs::path& pointer : pointers) {
            if (!fs::is_regular_file(pointer, ec)) continue;
            const std::optional<std::string> text = ReadRegularFile(pointer.string(), kMaxIndexBytes);
            const std::string folder = text ? text->substr(0, text->find('\n')) : "";
            // An entry counts only while the folder it names still holds a record, so a stale one
            // is passed over and the next candidate tried.
            if (!folder.empty() && folder.front() == '/' && fs::exists(fs::path(folder) / kRecord, ec)) return folder;
        }
        throw Error("job " + job_or_folder + (IsClusterName(cluster) ? " on cluster " + cluster : std::string()),
                    "not submitted from here (give the folder of its job record, beside the outputs, instead)");
    }
    if (fs::exists(fs::symlink_status(fs::path(job_or_folder) / kRecord, ec)))
        return fs::absolute(job_or_folder).string();
    throw Error(job_or_folder, "neither a job id nor the folder of a job record");
}

// Expects ascending numbers. For 3, 4, 5, 9 the inner loop carries j from 3 to 5 and "3-5" is
// added, then 9 stands alone: "3-5,9" with a comma as separator. An empty list gives an empty
// string.
std::string Ranges(const std::vector<int>& numbers, const char* separator) {
    std::string s;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        s += (s.empty() ? "" : separator) + std::to_string(numbers[i]);
        if (j > i) s += "-" + std::to_string(numbers[j]);
        i = j + 1;
    }
    return s;
}

}  // namespace dcli::farm
