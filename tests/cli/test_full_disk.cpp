// Outputs on a disk that fills up: a small tmpfs mounted for the test (as
// root; skipped with the reason otherwise). Every format: the frames that
// fit are whole, each one that does not is one line saying the disk is
// full, an old output stays as it was, no temporary is left, and the
// status says the job failed.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <OpenImageIO/imageio.h>

#include "tests/support/command.h"

namespace fs = std::filesystem;
using namespace testing_kv;

namespace {

class FullDisk : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the test needs root";
        disk = dir / "disk";
        fs::create_directories(disk);
        if (mount("defocara-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=600k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted) umount2(disk.c_str(), MNT_DETACH);
        CliTest::TearDown();
    }
    std::vector<std::string> OnDisk() const { return ListFolder(disk); }
    fs::path disk;
    bool mounted = false;
};


TEST_F(FullDisk, FramesThatDoNotFitFailOneByOneAndLeaveNothingTorn) {
    const RunResult made = Run({"demo", "-q", "--scene-only", "--size", "256,144", "--frames", "1-12", P("in.#.exr")});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const std::string ext : {"exr", "png", "tif"}) {
        SCOPED_TRACE(ext);
        for (const auto& e : fs::directory_iterator(disk)) fs::remove(e.path());
        const std::vector<std::string> render = {"-q", "--max-radius", "8", "--focal-plane", "5"};
        // Room for three and a half frames, whatever a frame of this kind takes.
        std::vector<std::string> one = {"render", P("in.#.exr"), P("one.#." + ext), "--frames", "1"};
        one.insert(one.end(), render.begin(), render.end());
        ASSERT_EQ(Run(one).status, 0);
        const uintmax_t frame = fs::file_size(P("one.0001." + ext));
        const fs::space_info space = fs::space(disk);
        ASSERT_GT(space.available, frame * 4);
        std::ofstream(disk / "filler", std::ios::binary) << std::string(size_t(space.available - frame * 7 / 2), 'x');
        // An old output: replaced when its frame fits, else kept as it was.
        const fs::path old = disk / ("out.0012." + ext);
        std::ofstream(old) << "the old frame";
        std::vector<std::string> all = {"render", P("in.#.exr"), (disk / ("out.#." + ext)).string()};
        all.insert(all.end(), render.begin(), render.end());
        const RunResult r = Run(all);
        EXPECT_EQ(r.status, 1) << r.err;
        std::istringstream lines(r.err);
        int full = 0;
        bool old_failed = false;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("defocara: frame ", 0), 0u) << line;
            EXPECT_NE(line.find(": " + (disk / "out.").string()), std::string::npos) << line;  // the output, not a temporary
            full += line.find(": the disk is full") != std::string::npos;
            old_failed |= line.rfind("defocara: frame 12: ", 0) == 0;
        }
        EXPECT_GT(full, 0) << r.err;
        int whole = 0;
        for (const std::string& name : OnDisk()) {
            EXPECT_NE(name[0], '.') << "a temporary was left: " << name;
            if (name == "filler" || (disk / name == old && old_failed)) continue;
            EXPECT_TRUE(ReadsWhole(disk / name)) << name;
            ++whole;
        }
        EXPECT_GT(whole, 0) << r.err;
        EXPECT_LT(whole, 12) << r.err;
        if (old_failed) { EXPECT_EQ(Slurp(old), "the old frame"); }
    }
}

// A single frame onto a disk with no room at all.
TEST_F(FullDisk, ADiskWithNoRoomIsSaidSo) {
    Run({"demo", "-q", "--scene-only", "--size", "256,144", P("in.exr")});
    std::ofstream(disk / "filler", std::ios::binary) << std::string(600 * 1024, 'x');
    for (const std::string ext : {"exr", "png", "tif"}) {
        SCOPED_TRACE(ext);
        const std::string out = (disk / ("out." + ext)).string();
        const RunResult r = Run({"render", P("in.exr"), out, "--focal-plane", "6", "--max-radius", "4"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "defocara: " + out + ": the disk is full\n");
        EXPECT_EQ(OnDisk(), std::vector<std::string>{"filler"});
    }
}

}  // namespace
