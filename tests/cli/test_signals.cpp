// The command interrupted: Ctrl-C and SIGTERM in the middle of a sequence,
// and a closed pipe on its progress. Finished frames stay whole, no
// temporary is left, and the status says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/command.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_kv;

namespace {

const fs::path& Folder() {
    static const fs::path dir = fs::temp_directory_path() / ("defocara-signals-" + std::to_string(getpid()));
    return dir;
}

// A sequence long enough to be interrupted in the middle.
class CliInterrupts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::remove_all(Folder());
        fs::create_directories(Folder() / "in");
        const std::string cmd = "'" DEFOCARA_CLI_PATH "' demo -q --scene-only --size 640,360 --frames 1-48 '" +
                                (Folder() / "in" / "f.####.exr").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(Folder()); }
    void SetUp() override {
        out = Folder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(out);
    }

    std::vector<std::string> Outputs() const { return ListFolder(out); }

    fs::path out;
};



TEST_F(CliInterrupts, ASignalRemovesTemporariesAndCountsTheFinishedFrames) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove_all(out);
        fs::create_directories(out);
        const fs::path err = Folder() / "err.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            freopen(err.c_str(), "w", stderr);
            execl(DEFOCARA_CLI_PATH, DEFOCARA_CLI_PATH, "render", (Folder() / "in" / "f.####.exr").c_str(),
                  (out / "o.####.exr").c_str(), "--max-radius", "30", "--focal-plane", "5", "--thickness", "1",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Interrupt once the first frame is in place, while others are in flight.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(out / "o.0001.exr") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);

        const std::vector<std::string> left = Outputs();
        std::smatch m;
        const std::string text = Slurp(err);
        ASSERT_TRUE(std::regex_search(text, m, std::regex("defocara: interrupted: (\\d+) frames? finished\n$")))
            << text;
        EXPECT_EQ(size_t(std::stoi(m[1].str())), left.size());
        EXPECT_LT(left.size(), 48u);
        for (const std::string& name : left) {
            EXPECT_NE(name[0], '.') << "a temporary was left: " << name;
            EXPECT_TRUE(ReadsWhole(out / name)) << name;
        }
    }
}

// Progress into a pipe whose reader went away: the frames are still all
// rendered and the command says nothing it cannot say.
TEST_F(CliInterrupts, AClosedPipeOnProgressDoesNotKillTheRender) {
    const fs::path status_file = Folder() / "status.txt";
    const std::string cmd = "bash -c \"'" DEFOCARA_CLI_PATH "' render '" + (Folder() / "in" / "f.####.exr").string() +
                            "' '" + (out / "o.####.exr").string() + "' --max-radius 4 2>&1 | head -1 >/dev/null; " +
                            "echo \\${PIPESTATUS[0]} > '" + status_file.string() + "'\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Slurp(status_file), "0\n");
    EXPECT_EQ(Outputs().size(), 48u);
}

}  // namespace
