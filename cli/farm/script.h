// The batch script of a shot's job array: Slurm's directives, then each
// task's head in its log (host, version, command, time) and the render
// command on the task's chunk. Everything from outside goes in as one
// shell-quoted word or as a directive value of a checked pattern.
#pragma once

#include <string>
#include <vector>

#include "cli/farm/record.h"

namespace dcli::farm {

// What the batch script needs besides the Job.
struct ScriptOptions {
    std::vector<std::string> render;  // the render command up to its frames: program, "render", IN, OUT, options
    std::string name, partition, time, mem, account, qos, constraint;
    std::vector<std::string> sbatch_args;  // --sbatch-arg: more directives, each "--name" or "--name=value"
    int cpus_per_task = 1;
};
// Throws a usage Error when a value cannot be written into the script safely.
std::string BatchScript(const Job& job, const ScriptOptions& o);

// "", or why a path is on storage of this machine's own that other nodes
// do not see (/tmp, a memory file system and the like).
std::string NodeLocalReason(const std::string& path);

}  // namespace dcli::farm
