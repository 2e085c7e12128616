// The command's file handling on its own: outputs that appear only whole,
// temporaries that never outlive their process, inputs that must be files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A temporary is judged by the lock its writer holds, never by the PID in
// its name (another PID namespace may have that number, or a writer of its
// own under another): only an old, unlocked one of this machine goes.
TEST_F(FilesTest, StaleTemporariesAreThoseNoWriterHolds) {
    std::string tag;
    {
        PendingOutput mine(P("x.exr"));  // learn this machine's naming
        const std::string n = fs::path(mine.temp_path()).filename().string();
        tag = n.substr(0, n.find('-', std::string(".defocara-").size()) + 1);
    }
    const std::string dead = tag + "1-0.exr", held = tag + std::to_string(getpid()) + "-7.exr",
                      young = tag + "2-0.exr", elsewhere = ".defocara-00000000-1-0.exr", other = ".other-1-0.exr";
    for (const std::string& n : {dead, held, young, elsewhere, other}) std::ofstream(P(n)) << "x";
    const timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    for (const std::string& n : {dead, held, elsewhere, other}) ASSERT_EQ(utimensat(AT_FDCWD, P(n).c_str(), old, 0), 0);
    // Another process holds `held`, as a writer in another PID namespace would.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(P(held).c_str(), O_RDWR);
        char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    ASSERT_GT(writer, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(RemoveStaleTemporaries(dir.string()), 1);
    EXPECT_FALSE(fs::exists(P(dead)));
    for (const std::string& n : {held, young, elsewhere, other}) EXPECT_TRUE(fs::exists(P(n))) << n;
    ASSERT_EQ(write(done[1], "x", 1), 1);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(RemoveStaleTemporaries(dir.string()), 1) << "its writer gone, the held one goes";
    EXPECT_FALSE(fs::exists(P(held)));
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A pending output holds its temporary locked: a sweep leaves it, however
// old it looks.
TEST_F(FilesTest, APendingTemporaryIsNeverSwept) {
    PendingOutput pending(P("y.exr"));
    WriteAll(pending.Create(), "y");
    const timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, pending.temp_path().c_str(), old, 0), 0);
    EXPECT_EQ(RemoveStaleTemporaries(dir.string()), 0);
    pending.Commit();
    EXPECT_EQ(Slurp(P("y.exr")), "y");
}

// The folder renamed while a frame is written: its temporary still goes,
// through the handle on the folder, and the finished file lands there.
TEST_F(FilesTest, ATemporaryGoesEvenWhenItsFolderIsRenamed) {
    fs::create_directories(P("shot"));
    {
        PendingOutput lost(P("shot/a.exr"));
        WriteAll(lost.Create(), "a");
        fs::rename(P("shot"), P("moved"));
    }
    EXPECT_TRUE(fs::is_empty(P("moved")));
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
