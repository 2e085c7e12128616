// Other programs as the command starts them: an argument vector, the
// signals and descriptors a program expects, its output and how it ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/base/error.h"
#include "cli/base/spawn.h"

// The command blocks SIGINT, SIGTERM and SIGHUP in its threads and ignores
// SIGPIPE; a program it starts has them all back, reads /dev/null and holds
// none of the command's descriptors.
TEST(StartProgram, ChildHasTheSignalsAndDescriptorsAProgramExpects) {
    // A child inherits the blocked mask and the ignored signals across fork and exec, so this
    // state is set up first. Without it the checks below would pass even if nothing were reset.
    sigset_t ours, before;
    sigemptyset(&ours);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ours, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &ours, &before), 0);
    const auto pipe_action = signal(SIGPIPE, SIG_IGN);
    const int kept = open("/dev/null", O_RDONLY);  // not close-on-exec
    // Descriptors 0 to 2 are open in the child anyway, so only a number from 3 up can show a leak.
    ASSERT_GE(kept, 3);
    const std::string fd = std::to_string(kept);
    // grep is itself started by sh and reads its own status, so it reports the mask and the
    // ignored signals that sh passed on.
    const dcli::ProgramResult r = dcli::RunProgram(
        {"sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status; readlink /proc/self/fd/0; "
                     "[ -e /proc/self/fd/" + fd + " ] && echo holds " + fd + "; echo to err >&2"});
    // The process gets its own state back before the result is checked, because a failing ASSERT
    // leaves the function at once.
    close(kept);
    signal(SIGPIPE, pipe_action);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    char stdin_path[64] = "";
    // A blank in the format also matches the line ends between the three lines, and %63s leaves
    // room for the terminator in stdin_path.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk: %llx SigIgn: %llx %63s", &blocked, &ignored, stdin_path), 3) << r.out;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // Signal n is bit n - 1 of the mask: SIGINT, 2, is bit 1 (0x2) and SIGTERM, 15, is bit 14
        // (0x4000).
        EXPECT_EQ(blocked >> (sig - 1) & 1, 0u) << "signal " << sig << " blocked";
        EXPECT_EQ(ignored >> (sig - 1) & 1, 0u) << "signal " << sig << " ignored";
    }
    EXPECT_STREQ(stdin_path, "/dev/null");
    EXPECT_EQ(r.out.find("holds"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "to err\n");
}

TEST(StartProgram, OnePipeTakesBothOutputsAndTheEndIsReported) {
    struct Case {
        const char* script;
        std::string out;
        int status, signal;
    };
    // A program ended by a signal reports both the signal and the shell's form of the status, here
    // 128 + 15 = 143.
    const Case cases[] = {
        {"echo out; echo err >&2", "out\nerr\n", 0, 0},
        {"echo failing; exit 3", "failing\n", 3, 0},
        {"kill -TERM $$", "", 128 + SIGTERM, SIGTERM},
    };
    for (const Case& c : cases) {
        const dcli::Child child = dcli::StartProgram({"sh", "-c", c.script}, dcli::ChildOutput::kOnePipe);
        EXPECT_EQ(child.err, -1);
        std::string out;
        char buf[256];
        // The pipe is read to its end before the wait: a child that fills the pipe blocks until
        // someone reads, so waiting first could hang.
        for (ssize_t n; (n = read(child.out, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        close(child.out);
        const dcli::ChildEnd end = dcli::WaitForChild(child.pid);
        EXPECT_EQ(out, c.out) << c.script;
        EXPECT_EQ(end.status, c.status) << c.script;
        EXPECT_EQ(end.signal, c.signal) << c.script;
    }
}

TEST(StartProgram, AProgramThatCannotStartIsAnErrorNamingIt) {
    struct Case {
        std::string program, says;
    };
    // A bare name is searched for on PATH, while a name with a slash is tried as it stands and
    // fails with the system's own text.
    const Case cases[] = {
        {"defocara-no-such-program", "defocara-no-such-program: not found on PATH"},
        {"/nonexistent/defocara", "/nonexistent/defocara: cannot start: No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            dcli::RunProgram({c.program});
            ADD_FAILURE() << c.program << " started";
        } catch (const dcli::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
        }
    }
}
