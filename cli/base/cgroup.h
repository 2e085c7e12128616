// The memory limit of the control group this process runs in (a
// container's, a Slurm task's), which the kernel enforces by killing the
// process: read the way other tools read it, through /proc/self/cgroup and
// /proc/self/mountinfo.
#pragma once

#include <cstdint>
#include <string>

namespace dcli {

// The tightest limit from this process's group up to its hierarchy's root:
// cgroup v2's memory.max, v1's memory.limit_in_bytes (both where both are
// mounted). 0: no group limits the process. `root` is where /proc and /sys
// are looked for ("/", or a folder made by a test).
uint64_t CgroupMemoryLimit(const std::string& root = "/");

}  // namespace dcli
