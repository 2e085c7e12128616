// The control group's memory limit, read from a made-up /proc and /sys as
// containers and Slurm tasks lay them out, and the default limit it sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/base/cgroup.h"
#include "cli/base/memory.h"
#include "tests/support/folder.h"

using namespace dcli;
namespace fs = std::filesystem;

namespace {

// Each case lays out a small tree under the test's own folder, then has the limit reader treat
// that folder as the file system root, so the machine's real groups play no part. The second test
// needs no files: it feeds plain numbers to the rule that turns a limit into a default.
class Cgroup : public testing_kv::FolderTest {
protected:
    // The path must be relative: joining an absolute one to dir would discard dir and name a real
    // system file.
    void Write(const std::string& path, const std::string& text) {
        // Also brings back dir itself after a case has removed it.
        fs::create_directories((dir / path).parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // anything reads it.
        std::ofstream(dir / path) << text;
    }
};

constexpr uint64_t kG = uint64_t(1) << 30;

}  // namespace

TEST_F(Cgroup, TheTightestLimitFromTheProcesssGroupUp) {
    const char* v2 = "30 20 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    const char* task = "0::/system.slice/slurmstepd.scope/job_7/step_0/user/task_0\n";
    // The memory mount's root is the group's own path, /docker/abc, so that group's files lie
    // directly at the mount point. The cpu mount comes first and must be passed over.
    const char* v1 = "25 20 0:22 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                     "40 20 0:36 /docker/abc /sys/fs/cgroup/memory rw,relatime shared:5 - cgroup cgroup rw,memory\n";
    const char* job = "sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/";
    struct Case {
        const char* what;
        const char *cgroup, *mountinfo;
        std::map<std::string, std::string> files;
        // In bytes; 0 means that no limit applies. The v1 figure 9223372036854771712 is 2^63 -
        // 4096, the kernel's way of saying unlimited, so it too must give 0.
        uint64_t limit;
    } cases[] = {
        {"v2: the task's own", task, v2, {{std::string(job) + "step_0/user/task_0/memory.max", "2147483648\n"},
                                          {std::string(job) + "memory.max", "max\n"}}, 2 * kG},
        {"v2: the job's, above the task", task, v2, {{std::string(job) + "step_0/user/task_0/memory.max", "max\n"},
                                                     {std::string(job) + "memory.max", "1073741824\n"},
                                                     {"sys/fs/cgroup/system.slice/memory.max", "8589934592\n"}}, kG},
        {"v2: max everywhere", task, v2, {{std::string(job) + "memory.max", "max\n"}}, 0},
        {"v2: a namespace shows its group as the root", "0::/\n", v2,
         {{"sys/fs/cgroup/memory.max", "536870912\n"}}, kG / 2},
        {"v1: a container's, its group the mount's root", "12:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n0::/\n", v1,
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "3221225472\n"}}, 3 * kG},
        {"v1: unlimited", "4:memory:/docker/abc\n", v1,
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}}, 0},
        {"v1 memory beside a v2 hierarchy without it", "4:memory:/user.slice\n0::/user.slice\n",
         "40 20 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
         "46 20 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "1610612736\n"}}, 3 * kG / 2},
        {"a mount point with a blank", "0::/a\n", "30 20 0:26 / /sys/fs/cg\\040x rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cg x/a/memory.max", "1073741824\n"}}, kG},
        {"a group path that climbs out", "0::/../../etc\n", v2, {{"sys/fs/cgroup/memory.max", "max\n"}}, 0},
        {"no cgroups at all", "", "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files left by an earlier case would count as limits: the 8 GiB system.slice file of the
        // second case would turn the third's 0 into 8 GiB.
        fs::remove_all(dir);
        Write("proc/self/cgroup", c.cgroup);
        Write("proc/self/mountinfo", c.mountinfo);
        for (const auto& [path, text] : c.files) Write(path, text);
        EXPECT_EQ(CgroupMemoryLimit(dir.string()), c.limit);
    }
}

// The smaller of the two shares wins, and a group limit of 0 drops out instead of giving a default
// of 0.
TEST(MemoryLimit, TheDefaultIsHalfOfTheMachineOrThreeQuartersOfItsCgroup) {
    EXPECT_EQ(DefaultMemoryLimit(16 * kG, 0), 8 * kG);
    EXPECT_EQ(DefaultMemoryLimit(16 * kG, 2 * kG), 3 * kG / 2);  // a 2 GB Slurm task renders within 1.5 GB
    // Three quarters of 12 GiB is 9 GiB, so half the machine, 8 GiB, is the tighter bound.
    EXPECT_EQ(DefaultMemoryLimit(16 * kG, 12 * kG), 8 * kG);
    EXPECT_EQ(DefaultMemoryLimit(16 * kG, 64 * kG), 8 * kG);
}
