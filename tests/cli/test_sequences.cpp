// Sequences: keyframed sliders, --frames, frame patterns and ranges as the
// field writes them, holes on disk, -v and -q, options checked while
// parsing, frames too small to blur, runs in another pid namespace.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- sequences

// A focus pull over three frames: each frame's in-focus band is the one at
// the interpolated focal plane.
TEST_F(CliTest, KeyframedFocalPlaneMovesTheSharpBand) {
    for (int f = 1; f <= 3; ++f) Write(P("in." + std::to_string(1000 + f).substr(1) + ".exr"), Layered("Z", {10, 20, 30}, 24));
    for (const char* pattern : {"#", "%04d"}) {
        SCOPED_TRACE(pattern);
        const RunResult r = Run({"render", P(std::string("in.") + (pattern[0] == '#' ? "@@@" : "%03d") + ".exr"),
                                 P(std::string("out.") + pattern + ".exr"), "--focal-plane", "1:10,3:30",
                                 "--thickness", "2", "--max-radius", "6"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("3 frames"), std::string::npos) << r.err;
        for (int f = 1; f <= 3; ++f) {
            SCOPED_TRACE(f);
            const LibraryImage out = ReadWithLibrary(P("out.000" + std::to_string(f) + ".exr"));
            for (int band = 0; band < 3; ++band) {
                if (band == f - 1)
                    ExpectSharp(out, band * 24 + 6, band * 24 + 18);
                else
                    ExpectBlurred(out, band * 24 + 6, band * 24 + 18);
            }
        }
        for (int f = 1; f <= 3; ++f) fs::remove(P("out.000" + std::to_string(f) + ".exr"));
    }
}

TEST_F(CliTest, FramesOptionPicksTheRange) {
    for (int f = 1; f <= 4; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const RunResult r = Run(Args({"render", P("in.#.exr"), P("out.#.exr"), "--frames", "2-3", "--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(P("out.0001.exr")));
    EXPECT_TRUE(fs::exists(P("out.0002.exr")));
    EXPECT_TRUE(fs::exists(P("out.0003.exr")));
    EXPECT_FALSE(fs::exists(P("out.0004.exr")));
}

// Every spelling of a frame pattern finds the same frames (a lone # is four
// digits, as oiiotool reads it, #### four as Nuke writes it), --frames takes
// steps and lists, and so does the name, oiiotool's way. A pattern that
// finds nothing names what is on disk.
TEST_F(CliTest, PatternsAndRangesAsTheFieldWritesThem) {
    for (int f = 1; f <= 5; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    struct Case {
        const char* in;
        const char* out;
        const char* frames;  // "" : those on disk
        std::vector<int> written;
    };
    const Case cases[] = {
        {"in.#.exr", "out.#.exr", "", {1, 2, 3, 4, 5}},
        {"in.@@@@.exr", "out.@@@@.exr", "1-5x2", {1, 3, 5}},
        {"in.%04d.exr", "out.%04d.exr", "2,4", {2, 4}},
        {"in.$F4.exr", "out.$F4.exr", "1-2,5", {1, 2, 5}},
        {"in.####.exr", "out.####.exr", "", {1, 2, 3, 4, 5}},
        {"in.2-4#.exr", "out.#.exr", "", {2, 3, 4}},
        {"in.1-5x2####.exr", "out.1-5x2####.exr", "", {1, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<std::string> args = Args({"render", P(c.in), P(c.out), "-q"});
        if (*c.frames) args.insert(args.end(), {"--frames", c.frames});
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<int> written;
        for (int f = 1; f <= 5; ++f)
            if (fs::remove(P("out.000" + std::to_string(f) + ".exr"))) written.push_back(f);
        EXPECT_EQ(written, c.written);
    }
    const RunResult none = Run(Args({"render", P("in.##.exr"), P("out.##.exr")}));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "defocara: " + P("in.##.exr") + ": no frames on disk match this pattern (in.0001.exr .. "
                        "in.0005.exr are on disk: " + P("in.#.exr") + " or " + P("in.%04d.exr") + ")\n");
    const RunResult twice = Run(Args({"render", P("in.1-3#.exr"), P("out.#.exr"), "--frames", "1-2"}));
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("--frames: and " + P("in.1-3#.exr") + " both name the frames: give them once"),
              std::string::npos) << twice.err;
}

// Frames found on disk with holes render with one warning naming the
// holes; with --frames a missing frame is an error before any work. A
// negative frame is found too.
TEST_F(CliTest, HolesInASequenceOnDiskAreNamedOnce) {
    for (const char* f : {"in.-001.exr", "in.0001.exr", "in.0002.exr", "in.0004.exr", "in.0005.exr", "in.0009.exr"})
        Write(P(f), Layered("Z", {10, 100}, 24));
    const RunResult r = Run(Args({"render", P("in.#.exr"), P("out.#.exr"), "-q"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "defocara: warning: " + P("in.#.exr") +
                         ": frames 0,3,6-8 are not on disk (5 of -1-9): the 6 there are rendered (with --frames a "
                         "missing frame is an error)\n");
    for (const char* f : {"out.-001.exr", "out.0001.exr", "out.0009.exr"}) EXPECT_TRUE(fs::exists(P(f))) << f;
    EXPECT_FALSE(fs::exists(P("out.0003.exr")));
    const RunResult named = Run(Args({"render", P("in.#.exr"), P("named.#.exr"), "--frames", "1-5"}));
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "defocara: " + P("in.0003.exr") + ": no such file\n");
}

// -v and -q, before the subcommand or after it; both is a usage error.
// -v tells each frame's time, the frames in flight, the layout and the
// colour spaces; off a terminal every frame line has a time stamp, and a
// farm manager's line says how far the run is.
TEST_F(CliTest, VerboseAndQuietBeforeOrAfterTheSubcommand) {
    for (int f = 1; f <= 4; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const std::vector<std::string> render = {"render", P("in.#.exr"), P("out.#.exr"), "--threads", "1",
                                             "--focal-plane", "1:10,4:13", "--thickness", "1", "--max-radius", "6"};
    auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
        before.insert(before.end(), render.begin(), render.end());
        before.insert(before.end(), after.begin(), after.end());
        return Run(before);
    };
    for (const RunResult& quiet : {with({"-q"}, {}), with({}, {"-q"}), with({}, {"--quiet"})}) {
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "");
    }
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} frame (\d) done \(\d of 4\): .*out\.000(\d)\.exr )");
    for (const RunResult& verbose : {with({"-v"}, {}), with({}, {"--verbose"})}) {
        ASSERT_EQ(verbose.status, 0) << verbose.err;
        std::vector<std::string> lines;
        std::istringstream in(verbose.err);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 9u) << verbose.err;
        for (int i = 0; i < 4; ++i) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(lines[size_t(2 * i)], m, stamped)) << lines[size_t(2 * i)];
            EXPECT_EQ(m[1].str(), m[2].str()) << lines[size_t(2 * i)];
            // Each frame's sliders, as the host hands them to the effect at that frame.
            EXPECT_NE(lines[size_t(2 * i)].find(" s, 1 in flight) --focal-plane " + std::to_string(10 + i) +
                                                " --max-radius 6 --thickness 1 --bias 50; colour R,G,B,A, depth " +
                                                P("in.000")),
                      std::string::npos)
                << lines[size_t(2 * i)];
            EXPECT_NE(lines[size_t(2 * i)].find("; linear (float OpenEXR, by convention), rendered in linear light, written linear"), std::string::npos);
            EXPECT_EQ(lines[size_t(2 * i + 1)], "PROGRESS: " + std::to_string(25 * (i + 1)) + "%");
        }
        EXPECT_EQ(lines[8].rfind("4 frames in ", 0), 0u) << lines[8];
    }
    const RunResult plain = with({}, {});
    EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 9) << plain.err;
    EXPECT_EQ(plain.err.find("in flight"), std::string::npos) << plain.err;
    const RunResult both = with({"-v"}, {"-q"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, "defocara: -q: and -v ask for opposites: give one; see defocara render --help\n");
}

// An option whose value is checked while the line is parsed (--max-memory)
// fails as any bad value does: one line, status 2 (it had aborted).
TEST_F(CliTest, OptionsCheckedWhileParsingFailAsUsage) {
    for (const std::string command : {"render", "probe"})
        for (const std::string value : {"0", "1x", "huge", "-5G", "NaN", "", "16E", "18446744073709551615"}) {
            SCOPED_TRACE(command + " --max-memory '" + value + "'");
            std::vector<std::string> args = {command, P("in.exr")};
            args.push_back(command == "render" ? P("out.exr") : "--at=1,1");
            args.insert(args.end(), {"--max-memory", value});
            const RunResult r = Run(args);
            EXPECT_EQ(r.status, 2);
            const std::string problem = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value != "0"
                                            ? "needs a unit, such as " + value + "M or " + value + "G"
                                            : "is not a size such as 512M or 8G; see defocara " + command + " --help\n";
            EXPECT_EQ(r.err.rfind("defocara: --max-memory: \"" + value + "\" " + problem, 0), 0u) << r.err;
        }
}

// A range of millions of frames over a short shot fails at once, naming
// the first frame that is missing (each frame's name was looked at first).
TEST_F(CliTest, AHugeRangeNamesItsFirstMissingFrameAtOnce) {
    for (int f = 1; f <= 3; ++f) Write(P("in.000" + std::to_string(f) + ".exr"), Layered("Z", {10, 100}, 24));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Run(Args({"render", P("in.#.exr"), P("out.#.exr"), "--frames", "1-20000000"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, LinearBound(std::chrono::seconds(20)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "defocara: " + P("in.0004.exr") + ": no such file\n");
    EXPECT_FALSE(fs::exists(P("out.0001.exr")));
    // The whole of the host's time range, in no more memory than a range of
    // two frames (its 43 million frames listed and copied took 410 MB), also
    // with --skip-existing. (A child's peak counts the test's own pages
    // until it starts the command.)
    auto peak = [&](const std::string& frames, const char* skip, const std::string& missing) {
        Child run({DEFOCARA_CLI_PATH, "render", P("in.#.exr"), P("out.#.exr"), "--frames=" + frames, skip},
                  {.stderr_file = P("err")});
        const ChildEnd end = run.Wait();
        EXPECT_EQ(end.status, 1) << frames << " " << skip;
        EXPECT_EQ(Slurp(P("err")), "defocara: " + P(missing) + ": no such file\n") << frames << " " << skip;
        return end.max_rss_kib;
    };
    for (const char* skip : {"--quiet", "--skip-existing"})
        EXPECT_LT(peak("-21474836-21474836", skip, "in.-21474836.exr"), peak("-2--1", skip, "in.-002.exr") + 16 * 1024)
            << skip;
}

// Frames the effect cannot blur (a side of 4 pixels or fewer: its pyramid
// has no level) come out unblurred, and the run says so once.
TEST_F(CliTest, AFrameTooSmallToBlurIsSaidOnce) {
    for (const auto& [w, h] : {std::pair{57, 1}, {131, 4}, {3, 47}}) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(size);
        Made m;
        m.width = w;
        m.height = h;
        m.channels = {"R", "G", "B", "A", "Z"};
        m.value = [](int x, int y, int c) { return c == 4 ? 100.f : c == 3 ? 1.f : Pattern(x, y, c); };
        for (int f = 1; f <= 2; ++f) Write(P("in." + std::to_string(f) + ".exr"), m);
        const RunResult r = Run(Args({"render", P("in.@.exr"), P("out.@.exr"), "-q"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "defocara: warning: " + P("in.1.exr") + ": a frame of " + size +
                             " pixels is too small to blur (the effect needs more than 4 pixels a side): it comes out "
                             "unblurred\n");
        // The input sampled at its own pixels: the same to within a float's rounding of the mix.
        const LibraryImage out = ReadWithLibrary(P("out.2.exr")), in = ReadWithLibrary(P("in.2.exr"));
        ASSERT_EQ(out.px.size(), in.px.size());
        for (size_t i = 0; i < in.px.size(); ++i) ASSERT_NEAR(out.px[i], in.px[i], 1e-4) << i;
        // Radius 0, the effect's default: said once, as the output is the input.
        const RunResult still = Run({"render", P("in.1.exr"), P("still.exr")});
        EXPECT_EQ(still.err, "defocara: warning: the maximum radius is 0 at every frame (the effect's default; "
                             "--max-radius sets it): nothing was blurred, the output is the input\n");
    }
}

// A run in another PID namespace (a container on the same host, a farm
// node in one) starting in the same output folder leaves the frames in
// flight alone: liveness is the writer's lock, not its PID.
TEST_F(CliTest, ARunInAnotherPidNamespaceLeavesFramesInFlightAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "unshare --pid needs root";
    if (dcli::RunProgram({"unshare", "--pid", "--fork", "true"}).status != 0) GTEST_SKIP() << "no PID namespaces here";
    ASSERT_EQ(Run({"demo", P("seq.@@.exr"), "--scene-only", "--size", "640,360", "--frames", "1-40", "-q"}).status, 0);
    ASSERT_EQ(Run({"demo", P("one.exr"), "--scene-only", "--size", "32,32"}).status, 0);
    fs::create_directories(P("out"));
    Child shot({DEFOCARA_CLI_PATH, "render", P("seq.@@.exr"), P("out/o.@@.exr"), "--max-radius", "30", "--focal-plane",
                "50", "--threads", "3", "-q"},
               {.stderr_file = P("shot.err")});
    ASSERT_TRUE(shot.started());
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(dcli::RunProgram({"unshare", "--pid", "--fork", DEFOCARA_CLI_PATH, "render", P("one.exr"),
                                    P("out/x.exr"), "-q"})
                      .status,
                  0);
    const ChildEnd end = shot.Wait();
    EXPECT_TRUE(end.exited && end.status == 0) << Slurp(P("shot.err"));
    for (int f = 1; f <= 40; ++f) EXPECT_TRUE(fs::exists(P("out/o." + std::string(f < 10 ? "0" : "") + std::to_string(f) + ".exr"))) << f;
}

}  // namespace
