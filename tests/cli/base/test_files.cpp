// The command's file handling on its own: outputs that appear only whole,
// temporaries that never outlive their process, inputs that must be files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/base/error.h"
#include "cli/base/files.h"
#include "tests/support/folder.h"
#include "tests/support/spawn.h"

namespace fs = std::filesystem;
using namespace dcli;
using namespace testing_kv;

namespace {

class FilesTest : public FolderTest {
protected:
    size_t Entries() const { return Listing().size(); }
};

void WriteAll(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

std::string ProblemOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(FilesTest, AnOutputAppearsOnlyWhenCommitted) {
    std::ofstream(P("out.png")) << "old";
    {
        PendingOutput out(P("out.png"));
        WriteAll(out.Create(), "new");
        EXPECT_EQ(Slurp(P("out.png")), "old");
        EXPECT_EQ(fs::path(out.temp_path()).parent_path(), dir);
        EXPECT_EQ(fs::path(out.temp_path()).extension(), ".png");
        out.Commit();
    }
    EXPECT_EQ(Slurp(P("out.png")), "new");
    EXPECT_EQ(Entries(), 1u);
    {
        PendingOutput abandoned(P("out.png"));
        WriteAll(abandoned.Create(), "torn");
    }  // a frame that failed: its temporary goes, the output stays
    EXPECT_EQ(Slurp(P("out.png")), "new");
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(FilesTest, TheTemporaryIsShortWhateverTheOutputsName) {
    const std::string name = P(std::string(250, 'n') + ".exr");  // 254 bytes: legal
    PendingOutput out(name);
    EXPECT_LT(fs::path(out.temp_path()).filename().string().size(), 64u);
    WriteAll(out.Create(), "x");
    out.Commit();
    EXPECT_EQ(Slurp(name), "x");
}

TEST_F(FilesTest, OnlyRegularFilesAreReadOrReplaced) {
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    fs::create_directories(P("sub"));
    std::ofstream(P("plain.exr")) << "x";
    EXPECT_EQ(ProblemOf([&] { CheckInputFile(P("plain.exr")); }), "no error");
    EXPECT_EQ(ProblemOf([&] { CheckInputFile(P("fifo")); }),
              P("fifo") + ": is not a regular file (a device or a pipe is never read)");
    EXPECT_EQ(ProblemOf([] { CheckInputFile("/dev/zero"); }),
              "/dev/zero: is not a regular file (a device or a pipe is never read)");
    EXPECT_EQ(ProblemOf([&] { CheckInputFile(P("sub")); }), P("sub") + ": is a folder, not an image");
    EXPECT_EQ(ProblemOf([&] { CheckInputFile(P("none")); }), P("none") + ": no such file");
    EXPECT_EQ(ProblemOf([&] { PendingOutput o(P("fifo")); }),
              P("fifo") + ": exists and is not a regular file (a device or a pipe is never replaced)");
    EXPECT_EQ(ProblemOf([] { PendingOutput o("/dev/null"); }),
              "/dev/null: exists and is not a regular file (a device or a pipe is never replaced)");
    EXPECT_EQ(ProblemOf([&] { PendingOutput o(P("sub")); }), P("sub") + ": is a folder");
    EXPECT_EQ(ProblemOf([] { PendingOutput o(""); }), "\"\": an empty output name");
}

TEST_F(FilesTest, HardLinksAreOneFile) {
    std::ofstream(P("a.exr")) << "x";
    ASSERT_EQ(link(P("a.exr").c_str(), P("b.exr").c_str()), 0);
    std::ofstream(P("c.exr")) << "x";
    EXPECT_EQ(FileIdentity(P("a.exr")), FileIdentity(P("b.exr")));
    EXPECT_NE(FileIdentity(P("a.exr")), FileIdentity(P("c.exr")));
    EXPECT_EQ(FileIdentity(P("none")), (std::pair<dev_t, ino_t>{0, 0}));
}

// Temporaries whose process is gone are removed; those of a live process,
// of another machine or of another naming are left alone.
TEST_F(FilesTest, StaleTemporariesOfDeadProcessesAreRemoved) {
    Child ended({"true"});
    ASSERT_TRUE(ended.started());
    const pid_t child = ended.pid();
    ended.Wait();
    std::string tag;
    {
        PendingOutput mine(P("x.exr"));  // learn this machine's naming
        const std::string n = fs::path(mine.temp_path()).filename().string();
        tag = n.substr(0, n.find('-', std::string(".defocara-").size()) + 1);
    }
    const std::string dead = tag + std::to_string(child) + "-0.exr";
    const std::string alive = tag + std::to_string(getppid()) + "-0.exr";
    const std::string elsewhere = ".defocara-00000000-" + std::to_string(child) + "-0.exr";
    for (const std::string& n : {dead, alive, elsewhere, std::string(".other-1-0.exr")}) std::ofstream(P(n)) << "x";
    EXPECT_EQ(RemoveStaleTemporaries(dir.string()), 1);
    EXPECT_FALSE(fs::exists(P(dead)));
    EXPECT_TRUE(fs::exists(P(alive)));
    EXPECT_TRUE(fs::exists(P(elsewhere)));
}

// After an interrupt nothing more is put in place and no temporary stays.
TEST_F(FilesTest, AnInterruptedRunLeavesNoTemporary) {
    EXPECT_EXIT(
        {
            const int before = OutputsCommitted();
            PendingOutput done(P("1.exr"));
            WriteAll(done.Create(), "1");
            done.Commit();
            PendingOutput in_flight(P("2.exr"));
            WriteAll(in_flight.Create(), "2");
            const int finished = AbandonPendingOutputs();
            const bool refused = ProblemOf([&] { in_flight.Commit(); }) == P("2.exr") + ": interrupted";
            const bool no_new = ProblemOf([&] { PendingOutput late(P("3.exr")); late.Create(); }) ==
                                P("3.exr") + ": interrupted";
            _exit(finished == before + 1 && refused && no_new ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Entries(), 1u);
    EXPECT_EQ(Slurp(P("1.exr")), "1");
}

}  // namespace
