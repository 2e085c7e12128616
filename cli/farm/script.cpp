#include "cli/farm/script.h"

#include <sys/vfs.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/base/memory.h"
#include "cli/base/shell_quote.h"

namespace fs = std::filesystem;

namespace dcli::farm {
namespace {

// A value in quotes, escaped where it holds a control character.
std::string Quoted(const std::string& s) {
    // Text that Shown had to change is given as Shown returns it, without a second pair of quotes.
    const std::string shown = Shown(s);
    return shown != s ? shown : "\"" + s + "\"";
}

// A directive's value is read by sbatch, never by a shell, but a blank
// would end it and a line break would start a line of the script: only
// these characters go into one.
void CheckValue(const char* option, const std::string& value, const std::regex& pattern, const char* what) {
    // An empty value means the option was not given: it passes here, and BatchScript leaves its
    // directive out. The pattern has to match the whole value, not a part of it.
    if (!value.empty() && !std::regex_match(value, pattern))
        throw UsageError(option, Quoted(value) + " is not " + what);
}

// The directives the farm writes itself (or has an option of its own for).
// sbatch takes any unambiguous start of a long option's name, so a start of
// one of these is refused too.
struct Kept {
    // The full option name, against which a shorter spelling is compared.
    const char* name;
    // Completes the error's sentence after "NAME is ".
    const char* instead;
};
constexpr Kept kKept[] = {
    {"--array", "the farm's own: one task per chunk"},
    {"--job-name", "the farm's own: named for the shot"},
    {"--output", "the farm's own: each task's log in the record's folder"},
    {"--error", "the farm's own: each task's log in the record's folder"},
    {"--input", "the farm's own: a task reads no input"},
    {"--chdir", "the farm's own: the record's folder"},
    {"--wrap", "the farm's own: the batch script is the record's"},
    {"--parsable", "the farm's own"},
    {"--cpus-per-task", "given by --cpus-per-task (the render's threads follow it)"},
    {"--partition", "given by --partition"},
    {"--time", "given by --time"},
    {"--mem", "given by --mem"},
    {"--account", "given by --account"},
    {"--qos", "given by --qos"},
    {"--constraint", "given by --constraint"},
};

// Throws unless the argument is one well-formed long option that the farm does not keep for
// itself.
void CheckSbatchArg(const std::string& arg) {
    // Group 1 is the name alone, which the lookup below needs without its value. Blanks, quotes,
    // '$', '#' and backslashes are outside the value's set, so the argument stays one word on its
    // directive line.
    static const std::regex directive(R"((--[a-z][a-z0-9-]*)(=[A-Za-z0-9_.,:=+/@%&|\[\]*!^~-]*)?)");
    std::smatch m;
    if (!std::regex_match(arg, m, directive))
        throw UsageError("--sbatch-arg", Quoted(arg) + " is not one of sbatch's long options as --name or --name=VALUE "
                                                       "(VALUE without blanks, quotes or shell characters)");
    const std::string name = m[1].str();
    // The test asks whether the kept name begins with the given one, not the reverse. "--part"
    // begins "--partition" and is refused, while "--mem-per-cpu" is longer than "--mem" and goes
    // through.
    for (const Kept& k : kKept)
        if (std::string(k.name).rfind(name, 0) == 0) throw UsageError("--sbatch-arg", name + " is " + k.instead);
}

// --mem by the command's one rule for sizes (ParseMemorySize), as Slurm
// takes it: whole K, M, G or T as written, else whole megabytes (1.5G,
// 512mb).
std::string SlurmMemory(const std::string& text) {
    if (text.empty()) return text;
    const uint64_t bytes = ParseMemorySize("--mem", text);
    static const std::regex whole(R"([0-9]+[KMGT])");
    if (std::regex_match(text, whole)) return text;
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + "M";
}

}  // namespace

std::string BatchScript(const Job& job, const ScriptOptions& o) {
    static const std::regex partition(R"([A-Za-z0-9_.,-]+)"), time(R"([A-Za-z0-9:-]+)"), name(R"([A-Za-z0-9_.-]+)"),
        constraint(R"([A-Za-z0-9_.,&|\[\]*:()!-]+)");
    CheckValue("--partition", o.partition, partition, "a partition name");
    CheckValue("--time", o.time, time, "a time limit (e.g. 2:00:00 or 1-12)");
    const std::string mem = SlurmMemory(o.mem);
    CheckValue("--account", o.account, name, "an account's name");
    CheckValue("--qos", o.qos, name, "a quality of service's name");
    CheckValue("--constraint", o.constraint, constraint, "a constraint of node features (e.g. avx2&ssd)");
    for (const std::string& arg : o.sbatch_args) CheckSbatchArg(arg);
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
    const std::pair<const char*, const std::string*> passed[] = {
        {"partition", &o.partition}, {"time", &o.time}, {"mem", &mem},
        {"account", &o.account},     {"qos", &o.qos},   {"constraint", &o.constraint}};
    for (const auto& [option, value] : passed)
        if (!value->empty()) s << "#SBATCH --" << option << "=" << *value << "\n";
    for (const std::string& arg : o.sbatch_args) s << "#SBATCH " << arg << "\n";

    const std::string command = Join(o.render, " ", [](const std::string& a) { return ShellQuote(a); });
    const std::string threads = std::to_string(o.cpus_per_task);
    s << "task=${SLURM_ARRAY_TASK_ID:?run this script as a task of a Slurm job array}\n"
      << "first=$((" << job.first << " + task * " << job.chunk << "))\n"
      << "last=$((first + " << job.chunk - 1 << "))\n"
      << "if [ \"$last\" -gt " << job.last << " ]; then last=" << job.last << "; fi\n"
      << "# The log's head: which task, where, which build, what and when.\n"
      << "echo \"job: ${SLURM_ARRAY_JOB_ID:-?}_$task (frames $first-$last)\"\n"
      << "echo \"host: $(uname -n)\"\n"
      << "echo \"version: $(" << ShellQuote(o.render.front()) << " --version 2>/dev/null | head -n 1)\"\n"
      << "printf 'command: %s --frames=%s-%s --skip-existing --threads " << threads << "\\n' " << ShellQuote(command)
      << " \"$first\" \"$last\"\n"
      << "echo \"started: $(date +%Y-%m-%dT%H:%M:%S%z)\"\n"
      << "exec " << command << " \"--frames=$first-$last\" --skip-existing --threads " << threads << "\n";
    return s.str();
}

// Tries the path's name first, then the type of the file system that holds it.
std::string NodeLocalReason(const std::string& path) {
    std::error_code ec;
    // Resolves links in the part of the path that exists, so a link into /tmp is noticed even when
    // the output itself is not there yet. If that fails, the plain absolute path is used.
    const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    const std::string s = (ec ? fs::absolute(path) : p).string();
    // The added "/" keeps the match to whole names: "/tmp/x" is under "/tmp", "/tmpdata" is not.
    for (const char* local : {"/tmp", "/var/tmp", "/dev/shm", "/run"})
        if (s == local || s.rfind(std::string(local) + "/", 0) == 0)
            return std::string("under ") + local + ", which every machine has of its own";
    // statfs needs something that exists, so this climbs to the nearest existing parent.
    fs::path existing = s;
    while (!existing.empty() && !fs::exists(existing, ec)) existing = existing.parent_path();
    struct statfs st {};
    constexpr long kTmpfs = 0x01021994, kRamfs = 0x858458f6;
    if (!existing.empty() && statfs(existing.c_str(), &st) == 0 && (st.f_type == kTmpfs || st.f_type == kRamfs))
        return "on a file system in this machine's memory";
    // Also the answer when statfs fails, so "" means no reason was found, not that the path is
    // shared.
    return "";
}

}  // namespace dcli::farm
