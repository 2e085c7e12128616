// A scheduler's task: a chunk of a shot gives the bytes of the whole run, and
// a failed frame is one line while the chunk's others are rendered.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- a scheduler's task

// The same frame gives the same bytes however the shot is cut into chunks,
// on however many threads, and whenever it is written: no time stamp.
TEST_F(CliTest, ChunksGiveTheBytesOfOneRun) {
    ASSERT_EQ(Run({"demo", P("scene.@@.exr"), "--scene-only", "--size", "64,36", "--frames", "1-6", "-q"}).status, 0);
    // Without --thickness too: every chunk finds the shot's (on its first frame on disk).
    for (const std::vector<std::string>& focus : {std::vector<std::string>{"--focal-plane", "1:4,6:9", "--max-radius", "5", "--thickness", "1"},
                                                  {"--focal-plane", "1:4,6:9", "--max-radius", "5"}})
    for (const char* ext : {"exr", "tif"}) {
        SCOPED_TRACE(ext + std::string(" ") + focus.back());
        const std::string whole = P(std::string("whole.@@.") + ext), part = P(std::string("part.@@.") + ext);
        ASSERT_EQ(Run(Args({"render", P("scene.@@.exr"), whole, "--frames", "1-6", "-q"}, focus)).status, 0);
        for (const char* chunk : {"1-2", "3-5", "6"})
            ASSERT_EQ(Run(Args({"render", P("scene.@@.exr"), part, "--frames", chunk, "--threads", "1", "-q"}, focus))
                          .status,
                      0);
        for (int f = 1; f <= 6; ++f) {
            const std::string n = "0" + std::to_string(f) + "." + ext;
            EXPECT_EQ(Slurp(P("whole." + n)), Slurp(P("part." + n))) << n;
        }
        EXPECT_EQ(ReadWithLibrary(P(std::string("whole.01.") + ext)).ispec.find_attribute("DateTime"), nullptr);
    }
}

// A frame that fails is one line on standard error, also when quiet; the
// chunk's other frames are rendered and the status says it failed. Run
// again with --skip-existing, only the missing frames are rendered.
TEST_F(CliTest, FailedFramesAreOneLineEachAndSkipExistingFinishesTheRest) {
    for (int f = 1; f <= 5; ++f) Write(P("in." + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const std::string good = Slurp(P("in.2.exr"));
    std::ofstream(P("in.2.exr"), std::ios::binary) << good.substr(0, good.size() / 2);
    const std::string four = Slurp(P("in.4.exr"));
    std::ofstream(P("in.4.exr")) << "this is not a picture\n";
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet);
        for (int f = 1; f <= 5; ++f) fs::remove(P("out." + std::to_string(f) + ".exr"));
        const RunResult r =
            Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "--frames", "1-5", quiet ? "-q" : "--threads=2"}));
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> failures;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("defocara: ", 0) == 0) failures.push_back(line);
        ASSERT_EQ(failures.size(), 2u) << r.err;
        std::sort(failures.begin(), failures.end());
        EXPECT_EQ(failures[0].rfind("defocara: frame 2: " + P("in.2.exr") + ": ", 0), 0u) << r.err;
        EXPECT_EQ(failures[1].rfind("defocara: frame 4: " + P("in.4.exr") + ": not an image file", 0), 0u) << r.err;
        if (!quiet) {
            // Not a terminal: plain lines, nothing rewritten in place.
            EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
            // A line per frame finished, naming that frame with its own file.
            const std::regex done(R"(frame (\d) done \((\d) of 5\): .*/out\.(\d)\.exr)");
            std::set<std::string> frames, counts;
            for (auto m = std::sregex_iterator(r.err.begin(), r.err.end(), done); m != std::sregex_iterator(); ++m) {
                EXPECT_EQ((*m)[1].str(), (*m)[3].str()) << m->str();
                frames.insert((*m)[1].str());
                counts.insert((*m)[2].str());
            }
            EXPECT_EQ(frames, (std::set<std::string>{"1", "3", "5"})) << r.err;
            EXPECT_EQ(counts, (std::set<std::string>{"1", "2", "3"})) << r.err;
            EXPECT_NE(r.err.find("3 frames in "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(", 2 failed\n"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        }
        for (int f : {1, 3, 5}) EXPECT_TRUE(fs::exists(P("out." + std::to_string(f) + ".exr"))) << f;
        for (int f : {2, 4}) EXPECT_FALSE(fs::exists(P("out." + std::to_string(f) + ".exr"))) << f;
    }

    // A frame missing from the range is found before any frame is read.
    fs::remove(P("in.4.exr"));
    const RunResult missing = Run(Args({"render", P("in.@.exr"), P("miss.@.exr"), "--frames", "1-5"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "defocara: " + P("in.4.exr") + ": no such file\n");
    for (int f = 1; f <= 5; ++f) EXPECT_FALSE(fs::exists(P("miss." + std::to_string(f) + ".exr"))) << f;

    std::ofstream(P("in.2.exr"), std::ios::binary) << good;
    std::ofstream(P("in.4.exr"), std::ios::binary) << four;
    struct stat before[6];
    for (int f : {1, 3, 5}) ASSERT_EQ(stat(P("out." + std::to_string(f) + ".exr").c_str(), &before[f]), 0);
    const RunResult again = Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "--frames", "1-5", "--skip-existing"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.rfind("3 of 5 frames already rendered, skipped\n", 0), 0u) << again.err;
    EXPECT_NE(again.err.find("2 frames in "), std::string::npos) << again.err;
    for (int f : {1, 3, 5}) {  // the very files of the first run, not written again
        struct stat now;
        ASSERT_EQ(stat(P("out." + std::to_string(f) + ".exr").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, before[f].st_ino) << f;
        EXPECT_EQ(now.st_mtim.tv_nsec, before[f].st_mtim.tv_nsec) << f;
    }
    const RunResult done = Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "--frames", "1-5", "--skip-existing", "-q"}));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(ReadWithLibrary(P("out.2.exr")).ispec.width, 48);
}

}  // namespace
