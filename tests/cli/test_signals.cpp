// The command interrupted: Ctrl-C and SIGTERM in the middle of a sequence,
// and a closed pipe on its progress. Finished frames stay whole, no
// temporary is left, and the status says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/spawn.h"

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
        const RunResult made = dcli::RunProgram({DEFOCARA_CLI_PATH, "demo", "-q", "--scene-only", "--size", "640,360",
                                                 "--frames", "1-48", (Folder() / "in" / "f.#.exr").string()});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() { fs::remove_all(Folder()); }
    void SetUp() override {
        out = Folder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(out);
    }

    std::vector<std::string> Outputs() const { return ListFolder(out); }

    fs::path out;
};



// Each signal, as a run meets it and with the moments around a write
// stretched (tests/support/slow_io.cpp: a writer opening a temporary by its
// name, each write, the exit after the clean-up), where a temporary that the
// clean-up removed and a writer then opened again by its name was left torn.
// Slowed, the signal comes as a writer opens a temporary by its name, if
// one ever does, else once the first frame is in place.
TEST_F(CliInterrupts, ASignalRemovesTemporariesAndCountsTheFinishedFrames) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const fs::path opening = Folder() / "opening";
    const std::vector<std::string> slowed = {
        std::string("LD_PRELOAD=") + DEFOCARA_SLOW_IO_PATH, "DEFOCARA_TEST_OPENING=" + opening.string(),
        // The preloaded library comes before the sanitizer's runtime.
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    const struct {
        const char* name;
        const char* output;  // a pattern for each of the command's writers
        std::vector<std::string> env;
    } runs[] = {{"as it runs", "o.#.exr", {}},
                {"writes slowed", "o.#.exr", slowed},
                {"writes slowed, PNG", "o.#.png", slowed},
                {"writes slowed, TIFF", "o.#.tif", slowed}};
    for (const auto& run : runs)
        for (const int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(run.name) + ", " + strsignal(sig));
            fs::remove_all(out);
            fs::create_directories(out);
            fs::remove(opening);
            const fs::path err = Folder() / "err.txt";
            Child render({DEFOCARA_CLI_PATH, "render", (Folder() / "in" / "f.#.exr").string(),
                          (out / run.output).string(), "--max-radius", "30", "--focal-plane", "5", "--thickness", "1"},
                         {.env = run.env, .stderr_file = err.string()});
            ASSERT_TRUE(render.started());
            // Interrupt once the first frame is in place, while others are in flight.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            const fs::path first = out / std::regex_replace(run.output, std::regex("#"), "0001");
            while (!fs::exists(first) && !fs::exists(opening) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            render.Signal(sig);
            const ChildEnd end = render.Wait();
            ASSERT_TRUE(end.exited) << "ended by signal " << end.signal;
            EXPECT_EQ(end.status, 128 + sig);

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
    Child render({DEFOCARA_CLI_PATH, "render", (Folder() / "in" / "f.#.exr").string(),
                  (out / "o.#.exr").string(), "--max-radius", "4"},
                 {.pipe_stdout = true, .pipe_stderr = true});
    ASSERT_TRUE(render.started());
    render.ReadLine(std::chrono::seconds(60));  // the first line, as `| head -1` reads it
    render.CloseOutput();
    const ChildEnd end = render.Wait();
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(Outputs().size(), 48u);
}

}  // namespace
