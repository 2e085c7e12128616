// defocara farm without a cluster: the batch script run by a shell as a
// task would run it, and submit, status and retry against a stand-in for
// Slurm's commands (fake_slurm.sh) whose answers each test sets. The real
// scheduler runs in farm_slurm.sh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/spawn.h"
#include "tests/support/time_bound.h"

namespace fs = std::filesystem;
using namespace testing_kv;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Text of one line per message: no control byte but the line ends.
bool Plain(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\n') || c == 0x7f; });
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FarmTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        fs::create_directories(P("slurm/bin"));
        fs::create_directories(P("shot"));
        for (const char* tool : {"sbatch", "squeue", "scontrol"})
            fs::create_symlink(FAKE_SLURM_SCRIPT, P("slurm/bin/") + tool);
    }

    // The command with `args`, Slurm's commands the stand-in's, the job
    // index in the test's folder; ended after 30 s (a hang fails the test).
    RunResult Farm(std::vector<std::string> args, std::vector<std::string> env = {}) const {
        args.insert(args.begin(), {"timeout", "30", DEFOCARA_CLI_PATH});
        env.push_back("PATH=" + P("slurm/bin") + ":" + std::getenv("PATH"));
        env.push_back("FAKE_SLURM=" + P("slurm"));
        env.push_back("XDG_STATE_HOME=" + P("state"));
        Child c(args, {.env = env, .stdout_file = P("slurm/out"), .stderr_file = P("slurm/err")});
        const ChildEnd end = c.Wait();
        return {end.exited ? end.status : 128 + end.signal, Slurp(P("slurm/out")), Slurp(P("slurm/err"))};
    }

    void Slurm(const std::string& file, const std::string& text) const { Put(P("slurm/" + file), text); }
    void States(const std::string& job, const std::string& lines) const {
        fs::create_directories(P("slurm/jobs"));
        Slurm("jobs/" + job, lines);
    }

    // Input frames first..last of the shot (their content is never read here).
    void Inputs(int first, int last, const std::string& name = "in") const {
        for (int f = first; f <= last; ++f) Put(Frame(name, f), "");
    }
    std::string Frame(const std::string& name, int f) const {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04d", f);
        return P("shot/" + name + "." + digits + ".exr");
    }

    // `farm submit` of frames 1-6 in chunks of 2 (3 tasks), the job id it printed.
    std::string Submit(const std::vector<std::string>& more = {}, const std::string& out = "out.#.exr") const {
        Inputs(1, 6);
        std::vector<std::string> args = {"farm", "submit", P("shot/in.#.exr"), P("shot/" + out), "--frames", "1-6",
                                         "--chunk", "2", "--allow-local-paths"};
        args.insert(args.end(), more.begin(), more.end());
        const RunResult r = Farm(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    std::string Record() const { return P("shot/out.farm/job.json"); }
};

// ---------------------------------------------------------------- the batch script

// The batch script of `farm submit --dry-run`, run by a shell as one array
// task would run it, with printf in place of the command: every value comes
// through as one argument, whatever it holds, the task's chunk is cut
// from the shot's frames, and the log starts with the task's head.
TEST_F(FarmTest, FarmScriptHandsEachTaskItsChunkAndEveryValueIntact) {
    const std::string shot = P("it's a $(shot) `x`");
    fs::create_directories(shot);
    for (int f = 1; f <= 25; ++f) Put(shot + "/in." + std::string(f < 10 ? "000" : "00") + std::to_string(f) + ".exr", "");
    const std::string channel = "Z'; touch " + P("pwned") + "; echo '";
    const RunResult r = Run({"farm", "submit", shot + "/in.#.exr", shot + "/out.#.exr", "--frames", "1-25",
                             "--chunk", "10", "--max-running", "2", "--partition", "batch", "--time", "1:00:00",
                             "--mem", "4G", "--account", "vfx", "--qos", "high", "--constraint", "avx2&[rack1|rack2]",
                             "--sbatch-arg=--comment=dof,shot:010", "--sbatch-arg", "--exclusive",
                             "--depth-channel", channel, "--focal-plane", "-1:5,9:7", "--depth-invert",
                             "--scale", "1/2", "--keep-nonfinite", "--allow-local-paths", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : std::vector<std::string>{
             "#SBATCH --array=0-2%2", "#SBATCH --partition=batch", "#SBATCH --time=1:00:00", "#SBATCH --mem=4G",
             "#SBATCH --account=vfx", "#SBATCH --qos=high", "#SBATCH --constraint=avx2&[rack1|rack2]",
             "#SBATCH --comment=dof,shot:010", "#SBATCH --exclusive",
             "#SBATCH --output=\"" + shot + "/out.farm/%A_%a.log\""})
        EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << r.out;
    // Every directive comes before the first command, or sbatch ignores it.
    EXPECT_LT(r.out.rfind("\n#SBATCH "), r.out.find("\ntask="));
    const size_t exec = r.out.find("\nexec '");
    ASSERT_NE(exec, std::string::npos) << r.out;
    const size_t program_end = r.out.find("' ", exec + 7);
    std::ofstream(P("task.sh")) << r.out.substr(0, exec) << "\nprintf '%s\\n'" << r.out.substr(program_end + 1);
    const RunResult task = dcli::RunProgram({"env", "SLURM_ARRAY_TASK_ID=2", "SLURM_ARRAY_JOB_ID=77", "sh", P("task.sh")});
    ASSERT_EQ(task.status, 0) << task.err;
    std::vector<std::string> args = Lines(task.out);
    ASSERT_GE(args.size(), 5u) << task.out;

    // The log's head: the task, the host, the build, the command as run, the time.
    utsname host{};
    uname(&host);
    EXPECT_EQ(args[0], "job: 77_2 (frames 21-25)");
    EXPECT_EQ(args[1], std::string("host: ") + host.nodename);
    EXPECT_TRUE(std::regex_match(args[2], std::regex(R"(version: defocara \d+\.\d+\.\d+.*)"))) << args[2];
    EXPECT_TRUE(std::regex_match(args[4], std::regex(R"(started: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})"))) << args[4];
    ASSERT_EQ(args[3].rfind("command: '", 0), 0u) << args[3];
    const std::string command = args[3].substr(9);
    args.erase(args.begin(), args.begin() + 5);

    const std::vector<std::string> want = {"render", shot + "/in.#.exr", shot + "/out.#.exr",
                                           "--focal-plane=-1:5,9:7", "--depth-channel=" + channel,
                                           "--depth-invert", "--scale=1/2", "--keep-nonfinite"};
    ASSERT_GE(args.size(), want.size() + 4) << task.out;
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + long(want.size())), want);
    EXPECT_EQ(args[want.size()].rfind("--module=/", 0), 0u) << args[want.size()];
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--frames=21-25", "--skip-existing", "--threads", "1"}));
    // The head's command, read by a shell, is the command the task runs.
    std::ofstream(P("command.sh")) << "set -- " << command << "\nshift\nprintf '%s\\n' \"$@\"\n";
    const RunResult again = dcli::RunProgram({"sh", P("command.sh")});
    EXPECT_EQ(Lines(again.out), args) << command;
    EXPECT_FALSE(fs::exists(P("pwned")));
    EXPECT_FALSE(fs::exists(shot + "/out.farm"));  // a dry run writes nothing
    // --mem by the one rule for sizes, written as Slurm takes it.
    for (const auto& [mem, directive] : {std::pair{"1.5g", "--mem=1536M"}, {"512mb", "--mem=512M"}, {"2T", "--mem=2T"}}) {
        const RunResult sized = Run({"farm", "submit", shot + "/in.#.exr", shot + "/out.#.exr", "--frames", "1-25",
                                     "--chunk", "10", "--mem", mem, "--allow-local-paths", "--dry-run"});
        EXPECT_NE(sized.out.find("\n#SBATCH " + std::string(directive) + "\n"), std::string::npos) << mem << sized.err;
    }
}

// Each task's render is handed a memory limit that fits its --mem, as a
// render's default fits its cgroup's, also where Slurm counts --mem without
// a cgroup (a task over it is ended). No --mem: the render's own default.
TEST_F(FarmTest, EachTaskRendersWithinTheMemoryItsMemGives) {
    Inputs(1, 4);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--mem", "4G"}, "--max-memory=3G"},       {{"--mem", "4096M"}, "--max-memory=3G"},
        {{"--mem", "2g"}, "--max-memory=1536M"},    {{"--mem", "1000M"}, "--max-memory=750M"},
        {{"--mem", "1M"}, "--max-memory=768K"},     {{"--mem", "1.5G"}, "--max-memory=1152M"},
        {{}, ""},
    };
    for (const auto& [mem, limit] : cases) {
        SCOPED_TRACE(mem.empty() ? "no --mem" : mem[1]);
        const RunResult r = Farm(Args({"farm", "submit", P("shot/in.#.exr"), P("shot/out.#.exr"), "--frames", "1-4",
                                       "--chunk", "2", "--allow-local-paths", "--dry-run"},
                                      mem));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string exec = r.out.substr(r.out.find("\nexec "));
        if (limit.empty()) EXPECT_FALSE(Has(exec, "--max-memory")) << exec;
        else EXPECT_TRUE(Has(exec, " '" + limit + "' ")) << exec;
    }
}

// The whole of the host's time range is refused as soon as a range of two
// frames, in no more memory (its 43 million frames listed, and those not
// rendered yet listed again, took 577 MB). A child's peak counts the test's
// own pages until it starts the command.
TEST_F(FarmTest, TheWholeTimeRangeFailsInLittleMemory) {
    Inputs(1, 3);
    auto peak = [&](const std::string& frames, const std::string& missing) {
        Child c({DEFOCARA_CLI_PATH, "farm", "submit", P("shot/in.#.exr"), P("shot/out.#.exr"), "--frames=" + frames,
                 "--chunk", "1000000", "--allow-local-paths", "--dry-run"},
                {.env = {"XDG_STATE_HOME=" + P("state")}, .stdout_file = P("slurm/out"), .stderr_file = P("slurm/err")});
        const ChildEnd end = c.Wait();
        EXPECT_EQ(end.status, 1) << frames;
        EXPECT_EQ(Slurp(P("slurm/err")), "defocara: " + P("shot/" + missing) + ": no such file\n") << frames;
        return end.max_rss_kib;
    };
    EXPECT_LT(peak("-21474836-21474836", "in.-21474836.exr"), peak("-2--1", "in.-002.exr") + 16 * 1024);
}

// What the farm refuses before anything is submitted: each a line, with
// its status (2 for the command line, 1 for what is not there).
TEST_F(FarmTest, FarmRefusesWhatTheClusterCannotRun) {
    fs::create_directories(P("100%"));
    const std::string in = P("shot/in.#.exr"), out = P("shot/out.#.exr");
    Inputs(1, 9);
    Inputs(1, 9, "d");
    fs::remove(Frame("d", 3));
    Slurm("max-array-size", "4\n");
    const std::vector<std::string> shot = {"farm", "submit", in, out, "--frames", "1-9", "--chunk", "3"};
    // The shot with a row's options, which may give its own frames or chunk.
    auto with = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args(shot.begin(), shot.begin() + 4);
        for (const char* option : {"--frames", "--chunk"})
            if (std::find(extra.begin(), extra.end(), option) == extra.end())
                args = Args(args, {option, option == std::string("--frames") ? "1-9" : "3"});
        return Args(args, extra);
    };
    const std::vector<std::string> local = {"--allow-local-paths", "--dry-run"};
    struct Case {
        std::vector<std::string> extra;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--dry-run"}, 2, in + ": under /tmp, which every machine has of its own: the cluster's nodes would not see it"},
        {{"--allow-local-paths", "--partition", "a;b"}, 2, "--partition: \"a;b\" is not a partition name"},
        {{"--allow-local-paths", "--time", "1 hour"}, 2, "--time: \"1 hour\" is not a time limit"},
        {{"--allow-local-paths", "--time", "1:00\n#SBATCH --wrap=x"}, 2,
         "--time: \"1:00\\n#SBATCH --wrap=x\" is not a time limit"},
        {{"--allow-local-paths", "--module", P("none.so")}, 1, P("none.so") + ": no such module"},
        {{"--allow-local-paths", "--chunk", "0"}, 2, "--chunk: \"0\" is not a whole number from 1 to 2147483647"},
        {{"--allow-local-paths", "--chunk", "-3"}, 2, "--chunk: \"-3\" is not a whole number from 1 to 2147483647"},
        {{"--allow-local-paths", "--max-running", "0"}, 2, "--max-running: \"0\" is not a whole number"},
        {{"--allow-local-paths", "--frames", "1-9x2"}, 2, "--frames: \"1-9x2\": a shot on the farm is one range A-B"},
        {{"--allow-local-paths", "--frames", "1,5"}, 2, "--frames: \"1,5\": a shot on the farm is one range A-B"},
        {{"--allow-local-paths", "--focal-plane", "x"}, 2, "--focal-plane: \"x\" is not a number"},
        // Empty values (an unset shell variable) mean nothing given nowhere.
        {{"--allow-local-paths", "--frames", ""}, 2, "--frames: an empty value"},
        {{"--allow-local-paths", "--partition", ""}, 2, "--partition: an empty value"},
        {{"--allow-local-paths", "--time", ""}, 2, "--time: an empty value"},
        {{"--allow-local-paths", "--mem", ""}, 2, "--mem: an empty value"},
        {{"--allow-local-paths", "--account", ""}, 2, "--account: an empty value"},
        {{"--allow-local-paths", "--qos", ""}, 2, "--qos: an empty value"},
        {{"--allow-local-paths", "--constraint", ""}, 2, "--constraint: an empty value"},
        {{"--allow-local-paths", "--sbatch-arg", ""}, 2, "--sbatch-arg: an empty value"},
        // What goes to sbatch: values of a safe pattern, none of the farm's own options.
        {{"--allow-local-paths", "--mem", "4 G"}, 2, "--mem: \"4 G\" is not a size"},
        {{"--allow-local-paths", "--mem", "4096"}, 2, "--mem: \"4096\" needs a unit, such as 4096M or 4096G"},
        {{"--allow-local-paths", "--account", "a$(id)"}, 2, "--account: \"a$(id)\" is not an account's name"},
        {{"--allow-local-paths", "--qos", "q\n"}, 2, "--qos: \"q\\n\" is not a quality of service's name"},
        {{"--allow-local-paths", "--constraint", "a b"}, 2, "--constraint: \"a b\" is not a constraint"},
        {{"--allow-local-paths", "--sbatch-arg=--comment=a b"}, 2, "--sbatch-arg: \"--comment=a b\" is not one of"},
        {{"--allow-local-paths", "--sbatch-arg=--comment=`id`"}, 2, "--sbatch-arg: \"--comment=`id`\" is not one of"},
        {{"--allow-local-paths", "--sbatch-arg=-p"}, 2, "--sbatch-arg: \"-p\" is not one of sbatch's long options"},
        {{"--allow-local-paths", "--sbatch-arg=--array=0-99"}, 2, "--sbatch-arg: --array is the farm's own"},
        {{"--allow-local-paths", "--sbatch-arg=--arr=0-99"}, 2, "--sbatch-arg: --arr is the farm's own"},
        {{"--allow-local-paths", "--sbatch-arg=--wrap=id"}, 2, "--sbatch-arg: --wrap is the farm's own"},
        {{"--allow-local-paths", "--sbatch-arg=--job-name=x"}, 2, "--sbatch-arg: --job-name is the farm's own"},
        {{"--allow-local-paths", "--sbatch-arg=--mem=1G"}, 2, "--sbatch-arg: --mem is given by --mem"},
        // Inputs the tasks would not find, from one listing of the folder.
        {{"--allow-local-paths", "--frames", "1-10", "--dry-run"}, 1, Frame("in", 10) + ": no such file"},
        {{"--allow-local-paths", "--frames", "5-4000000", "--dry-run"}, 1, Frame("in", 10) + ": no such file"},
        {{"--allow-local-paths", "--depth", P("shot/d.#.exr"), "--dry-run"}, 1, Frame("d", 3) + ": no such file"},
        {{"--allow-local-paths", "--depth", P("shot/d.exr"), "--dry-run"}, 1, P("shot/d.exr") + ": no such file"},
        // More tasks than a job array holds: Slurm's ceiling, and this cluster's (4 here).
        {{"--allow-local-paths", "--frames", "1-8000000", "--chunk", "1", "--dry-run"}, 2,
         "--chunk: 8000000 tasks of 1 frames, more than a job array holds (4000001)"},
        {{"--allow-local-paths", "--chunk", "2"}, 2,
         "--chunk: 5 tasks, more than cluster test takes in a job array (its MaxArraySize is 4)"},
    };
    const std::vector<std::string> before = Listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<std::string> args = with(c.extra);
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = Farm(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind("defocara: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(Plain(r.err)) << r.err;
        EXPECT_EQ(r.err.find("179769"), std::string::npos) << r.err;  // no bound of a double's range
        EXPECT_LT(std::chrono::steady_clock::now() - start, LinearBound(std::chrono::seconds(20)));  // not frame by frame
    }
    EXPECT_FALSE(fs::exists(P("slurm/sbatch.args")));  // nothing was submitted
    EXPECT_FALSE(fs::exists(P("shot/out.farm")));

    // A frame whose output is there already is skipped by its task: its input may be gone.
    fs::remove(Frame("in", 5));
    EXPECT_EQ(Farm(Args(shot, local)).status, 1);
    Put(Frame("out", 5), "");
    const RunResult skipped = Farm(Args(shot, local));
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    fs::remove(Frame("out", 5));

    const RunResult percent = Farm({"farm", "submit", in, P("100%/out.#.exr"), "--frames", "1-9", "--chunk", "3",
                                    "--allow-local-paths", "--dry-run"});
    EXPECT_EQ(percent.status, 2);
    EXPECT_NE(percent.err.find("cannot go in a batch script"), std::string::npos) << percent.err;
    const RunResult single = Farm({"farm", "submit", P("in.exr"), P("out.exr"), "--frames", "1-9", "--chunk", "3"});
    EXPECT_EQ(single.status, 2);
    EXPECT_NE(single.err.find("a shot needs a frame pattern"), std::string::npos) << single.err;
    for (const char* word : {"status", "retry"}) {
        const RunResult unknown = Farm({"farm", word, "12345"});
        EXPECT_EQ(unknown.status, 1);
        EXPECT_NE(unknown.err.find("job 12345 on cluster test: not submitted from here"), std::string::npos)
            << unknown.err;
        const RunResult empty = Farm({"farm", word, ""});
        EXPECT_EQ(empty.status, 2);
        EXPECT_NE(empty.err.find("JOB: an empty value"), std::string::npos) << empty.err;
    }
    EXPECT_EQ(Listing(), before);
}

// Without --frames a shot is its frames on disk, as render takes them, or
// the frames oiiotool's way names; submit says what it submitted beside the
// bare job id a script reads.
TEST_F(FarmTest, SubmitTakesTheFramesOnDiskAndSaysWhatItSubmitted) {
    Inputs(1, 6);
    const RunResult r = Farm({"farm", "submit", P("shot/in.#.exr"), P("shot/out.#.exr"), "--chunk", "2",
                              "--allow-local-paths"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "defocara: job 1: frames 1-6 of " + P("shot/out.#.exr") +
                         " in 3 tasks of 2 frames; defocara farm status 1 follows it\n");
    const RunResult named = Farm({"farm", "submit", P("shot/in.2-5####.exr"), P("shot/named.####.exr"), "--chunk",
                                  "3", "--allow-local-paths", "--dry-run"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(Has(named.out, "\n#SBATCH --array=0-1\n")) << named.out;
    EXPECT_TRUE(Has(named.out, "\nfirst=$((2 + task * 3))\n")) << named.out;
    EXPECT_TRUE(Has(named.out, " 'render' '" + P("shot/in.####.exr") + "' '" + P("shot/named.####.exr") + "' "))
        << named.out;
    fs::remove(Frame("in", 4));
    const RunResult holes = Farm({"farm", "submit", P("shot/in.#.exr"), P("shot/out2.#.exr"), "--chunk", "2",
                                  "--allow-local-paths", "--dry-run"});
    EXPECT_EQ(holes.status, 1);
    EXPECT_EQ(holes.err, "defocara: " + P("shot/in.#.exr") + ": the frames on disk, 1-6, have holes (4): a shot on "
                                                             "the farm is one range; --frames A-B picks one without them\n");
}

// ---------------------------------------------------------------- status

// The exit status tells a script what became of the shot: 0 every frame
// done, 1 a task or frame failed (even while others run), 3 still going.
TEST_F(FarmTest, StatusExitsByWhatBecameOfTheShot) {
    struct Case {
        const char* what;
        const char* states;  // squeue's answer for job 1; nullptr: it has forgotten the job
        std::vector<int> outputs;
        int status;
        std::vector<std::string> words;  // each task's state word
        const char* progress;
    };
    const Case cases[] = {
        {"all pending", "0 PENDING\n1 PENDING\n2 PENDING\n", {}, 3, {"pending", "pending", "pending"},
         "0 of 6 frames done; tasks: 3 pending, 0 running, 0 failed, 0 cancelled, 0 done"},
        {"one done, one running", "0 COMPLETED\n1 RUNNING\n2 PENDING\n", {1, 2, 3}, 3,
         {"done", "running", "pending"}, "3 of 6 frames done; tasks: 1 pending, 1 running, 0 failed, 0 cancelled, 1 done"},
        {"a failure while one runs", "0 COMPLETED\n1 FAILED\n2 RUNNING\n", {1, 2, 3}, 1,
         {"done", "failed", "running"}, "3 of 6 frames done; tasks: 0 pending, 1 running, 1 failed, 0 cancelled, 1 done"},
        {"completed but a frame missing", "0 COMPLETED\n1 COMPLETED\n2 COMPLETED\n", {1, 2, 3, 4, 5}, 1,
         {"done", "done", "incomplete"}, "5 of 6 frames done; tasks: 0 pending, 0 running, 1 failed, 0 cancelled, 2 done"},
        {"all done", "0 COMPLETED\n1 COMPLETED\n2 COMPLETED\n", {1, 2, 3, 4, 5, 6}, 0, {"done", "done", "done"},
         "6 of 6 frames done; tasks: 0 pending, 0 running, 0 failed, 0 cancelled, 3 done"},
        {"forgotten, all on disk", nullptr, {1, 2, 3, 4, 5, 6}, 0, {"done", "done", "done"},
         "6 of 6 frames done; tasks: 0 pending, 0 running, 0 failed, 0 cancelled, 3 done"},
        {"forgotten, frames missing", nullptr, {1, 2}, 1, {"done", "stopped", "stopped"},
         "2 of 6 frames done; tasks: 0 pending, 0 running, 2 failed, 0 cancelled, 1 done"},
        // squeue's exit code is a wait status: 15, a cancel's SIGTERM; 9, SIGKILL; 768, status 3.
        {"a task cancelled", "0 COMPLETED 0\n1 CANCELLED 15\n2 COMPLETED 0\n", {1, 2, 3, 5, 6}, 1,
         {"done", "cancelled", "done"}, "5 of 6 frames done; tasks: 0 pending, 0 running, 0 failed, 1 cancelled, 2 done"},
        {"a task killed by a signal", "0 COMPLETED 0\n1 FAILED 9\n2 FAILED 768\n", {1, 2, 3}, 1,
         {"done", "failed +1 of 2 frames; killed by signal 9 \\(SIGKILL\\);", "failed +0 of 2 frames;"},
         "3 of 6 frames done; tasks: 0 pending, 0 running, 2 failed, 0 cancelled, 1 done"},
    };
    const std::string job = Submit();
    ASSERT_EQ(job, "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(P("slurm/jobs/1"));
        if (c.states) States("1", c.states);
        for (int f = 1; f <= 6; ++f) fs::remove(Frame("out", f));
        for (int f : c.outputs) Put(Frame("out", f), "");
        const RunResult r = Farm({"farm", "status", job});
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 5u) << r.out;
        for (int t = 0; t < 3; ++t)
            EXPECT_TRUE(std::regex_search(lines[size_t(1 + t)], std::regex("^task " + std::to_string(t) +
                                                                           " +frames [0-9-]+ +" + c.words[size_t(t)] + " ")))
                << lines[size_t(1 + t)];
        EXPECT_EQ(lines.back(), c.progress);
    }
}

// --wait follows the job: the progress line whenever it changes, with a
// line a farm manager reads ("PROGRESS: 50%") where standard error is no
// terminal, then the status, and its exit status once no task runs.
TEST_F(FarmTest, WaitFollowsTheJobWithParsableProgress) {
    const std::string job = Submit();
    for (int f : {1, 2}) Put(Frame("out", f), "");
    States(job, "0 COMPLETED\n1 RUNNING\n2 PENDING\n");
    Slurm("jobs/1.next", "0 COMPLETED\n1 FAILED\n2 COMPLETED\n");
    const RunResult failed = Farm({"farm", "status", job, "--wait"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(Lines(failed.err), (std::vector<std::string>{
                                      "2 of 6 frames done; tasks: 1 pending, 1 running, 0 failed, 0 cancelled, 1 done",
                                      "PROGRESS: 33%",
                                      "2 of 6 frames done; tasks: 0 pending, 0 running, 2 failed, 0 cancelled, 1 done",
                                      "PROGRESS: 33%",
                                  }));
    EXPECT_EQ(Lines(failed.out).back(), "2 of 6 frames done; tasks: 0 pending, 0 running, 2 failed, 0 cancelled, 1 done");

    for (int f = 3; f <= 6; ++f) Put(Frame("out", f), "");
    States(job, "0 COMPLETED\n1 COMPLETED\n2 COMPLETED\n");
    const RunResult done = Farm({"farm", "status", job, "--wait"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(Lines(done.err), (std::vector<std::string>{
                                    "6 of 6 frames done; tasks: 0 pending, 0 running, 0 failed, 0 cancelled, 3 done",
                                    "PROGRESS: 100%",
                                }));
}

// Everything status shows of names from files (the output's name, a
// task's log, the scheduler's words) stays one line a name, escaped; the
// failure lines are the render's, a time stamp before them or not.
TEST_F(FarmTest, StatusShowsEveryNameOnOneLine) {
    const std::string out = "out.#\x1b]0;owned\x07\n.exr";
    const std::string job = Submit({}, out);
    States(job, "0 COMPLETED\n1 FAILED\n2 TIME\x1b[2JOUT\n");
    Put(P("shot/out.farm/1_1.log"), "job: 1_1 (frames 3-4)\n"
                                    "frame 1 of 2: out.0003.exr\n"
                                    "PROGRESS: 50%\n"
                                    "defocara: frame 3: in.0003.exr: a \x1b[31mred\x1b[0m reason\r\n"
                                    "2024-05-01T10:00:03+0200 defocara: frame 4: stamped\n"
                                    "[10:00:04] defocara: frame 4: stamped in brackets\n"
                                    "2024-05-01 10:00:04.250 defocara: frame 4: stamped in two words\n"
                                    "slurmstepd: error: *** JOB 1 ON node CANCELLED AT 2024-05-01T10:00:05 ***\n");
    const RunResult r = Farm({"farm", "status", job});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Plain(r.out)) << r.out;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_TRUE(Has(lines[0], "of \"" + P("shot/out.#\\x1b]0;owned\\x07\\n.exr") + "\", 3 tasks")) << lines[0];
    EXPECT_TRUE(Has(lines[2], "; log " + P("shot/out.farm/1_1.log"))) << lines[2];
    EXPECT_EQ(lines[3], "    frame 3: in.0003.exr: a \\x1b[31mred\\x1b[0m reason\\x0d");
    EXPECT_EQ(lines[4], "    frame 4: stamped");
    EXPECT_EQ(lines[5], "    frame 4: stamped in brackets");
    EXPECT_EQ(lines[6], "    frame 4: stamped in two words");
    EXPECT_EQ(lines[7], "    slurmstepd: error: *** JOB 1 ON node CANCELLED AT 2024-05-01T10:00:05 ***");
    EXPECT_TRUE(Has(lines[8], " time\\x1b[2jout ")) << lines[8];
}

// ---------------------------------------------------------------- records

// Records are kept by cluster and job id: a second cluster's job 1 is
// another shot. A retry joins the shot's record; records and pointers kept
// before clusters were still work.
TEST_F(FarmTest, RecordsAreKeptPerClusterAndJob) {
    Slurm("cluster", "alpha\n");
    const std::string a = Submit();
    ASSERT_EQ(a, "1");
    EXPECT_TRUE(fs::is_regular_file(P("state/defocara/farm-jobs/alpha/1")));
    Slurm("cluster", "beta\n");
    Slurm("next-id", "1\n");
    fs::create_directories(P("b"));
    for (int f = 1; f <= 4; ++f) Put(P("b/in." + std::to_string(f) + ".exr"), "");
    const RunResult b = Farm({"farm", "submit", P("b/in.@.exr"), P("b/out.@.exr"), "--frames", "1-4", "--chunk", "4",
                              "--allow-local-paths"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "1\n");
    EXPECT_TRUE(fs::is_regular_file(P("state/defocara/farm-jobs/beta/1")));

    States("1", "0 PENDING\n1 PENDING\n2 PENDING\n");
    const RunResult on_beta = Farm({"farm", "status", "1"});
    EXPECT_TRUE(Has(on_beta.out, "of " + P("b/out.@.exr") + ", 1 tasks")) << on_beta.out;
    const RunResult on_alpha = Farm({"farm", "status", "1"}, {"SLURM_CLUSTER_NAME=alpha"});
    EXPECT_TRUE(Has(on_alpha.out, "of " + P("shot/out.#.exr") + ", 3 tasks")) << on_alpha.out;
    // Another cluster's scheduler cannot be asked from here.
    const RunResult elsewhere = Farm({"farm", "status", P("shot/out.farm")});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_TRUE(Has(elsewhere.err, "job 1 was submitted to cluster alpha, and this machine's Slurm is cluster beta"))
        << elsewhere.err;

    // A retry on alpha of the tasks that failed: one job array of those, recorded with the shot.
    Slurm("cluster", "alpha\n");
    States("1", "0 COMPLETED\n1 FAILED\n2 CANCELLED\n");
    for (int f : {1, 2}) Put(Frame("out", f), "");
    fs::remove(P("slurm/sbatch.args"));
    const RunResult retry = Farm({"farm", "retry", "1"});
    ASSERT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(retry.out, "2\n");
    EXPECT_EQ(Lines(Slurp(P("slurm/sbatch.args"))),
              (std::vector<std::string>{"--parsable", "--array=1-2", P("shot/out.farm/render.sbatch"), "--"}));
    EXPECT_TRUE(Has(Slurp(Record()), "\"tasks\": \"1-2\"")) << Slurp(Record());
    States("2", "1 RUNNING\n2 PENDING\n");
    const RunResult after = Farm({"farm", "status", "2"});
    EXPECT_EQ(after.status, 3) << after.err;
    EXPECT_TRUE(Has(after.out, "\nretried as job 2: tasks 1-2\n")) << after.out;

    // A shot whose job may still run on another cluster is not submitted again from here.
    Slurm("cluster", "gamma\n");
    const std::vector<std::string> shot_b = {"farm", "submit", P("b/in.@.exr"), P("b/out.@.exr"), "--frames", "1-4",
                                             "--chunk", "4", "--allow-local-paths"};
    const RunResult again = Farm(shot_b);
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Has(again.err, "job 1 was submitted to cluster beta")) << again.err;
    // sbatch may name the cluster that took the job ("ID;CLUSTER"), over scontrol's.
    Slurm("name-cluster", "delta");
    fs::remove_all(P("b/out.farm"));
    const RunResult named = Farm(shot_b);
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(fs::is_regular_file(P("state/defocara/farm-jobs/delta/" + Lines(named.out)[0])));

    fs::remove(P("slurm/name-cluster"));

    // A pointer and a record as they were kept before clusters: by the bare id, tasks as a list.
    fs::create_directories(P("old/out.farm"));
    Put(P("old/out.farm/job.json"), R"({"output": ")" + P("old/out.@.exr") +
                                        R"(", "first": 1, "last": 2, "chunk": 1, "max_running": 0,
                                        "attempts": [{"job": "70", "tasks": [0, 1]}]})");
    fs::create_directories(P("state/defocara/farm-jobs"));
    Put(P("state/defocara/farm-jobs/70"), P("old/out.farm") + "\n");
    Put(P("old/out.farm/render.sbatch"), "#!/bin/sh\n");
    Put(P("old/out.1.exr"), "");
    States("70", "0 COMPLETED\n1 RUNNING\n");
    const RunResult old = Farm({"farm", "status", "70"});
    EXPECT_EQ(old.status, 3) << old.err;
    EXPECT_TRUE(Has(old.out, "1 of 2 frames done; tasks: 0 pending, 1 running, 0 failed, 0 cancelled, 1 done")) << old.out;
    // Retried, it is written back readable, its first job's cluster still unknown.
    States("70", "0 COMPLETED\n1 FAILED\n");
    const RunResult old_retry = Farm({"farm", "retry", "70"});
    ASSERT_EQ(old_retry.status, 0) << old_retry.err;
    const RunResult old_after = Farm({"farm", "status", "70"});
    EXPECT_EQ(old_after.status, 1) << old_after.err;
    EXPECT_TRUE(Has(old_after.out, "\nretried as job " + Lines(old_retry.out)[0] + ": tasks 1\n")) << old_after.out << old_after.err;
}

// A shot of many tasks is surveyed from one listing of each folder, not
// file by file, and each task's latest job is found without searching the
// record's task lists (a bound that catches a quadratic).
TEST_F(FarmTest, ManyTasksAreSurveyedInLinearTime) {
    fs::create_directories(P("shot/out.farm"));
    Put(Record(), R"({"output": ")" + P("shot/out.@@@@@@@.exr") + R"(", "first": 1, "last": 200000, "chunk": 1,
                     "max_running": 0, "attempts": [{"job": "1", "cluster": "test", "tasks": "0-199999"},
                                                    {"job": "2", "cluster": "test", "tasks": "5-199999"}]})");
    for (int f = 1; f <= 5; ++f) Put(P("shot/out.000000" + std::to_string(f) + ".exr"), "");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Farm({"farm", "status", P("shot/out.farm")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, LinearBound(std::chrono::seconds(20)));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.out, "\n5 of 200000 frames done; tasks: 0 pending, 0 running, 199995 failed, 0 cancelled, 5 done\n"));
    EXPECT_TRUE(Has(r.out, "\ntask 199999 frames 200000-200000 stopped    0 of 1 frames; missing 200000; log " +
                               P("shot/out.farm/2_199999.log") + "\n"));
}

// A record is outside input: anything this command could not have
// written is "a damaged job record", refused at once by status and retry
// (no hang on a pipe, no walk over millions of tasks, no log read outside
// the record's folder, no number overflowing into a count).
TEST_F(FarmTest, DamagedRecordsAreRefused) {
    const std::string job = Submit();
    const std::string good = Slurp(Record());
    ASSERT_TRUE(Has(good, "\"first\": 1")) << good;
    States(job, "0 FAILED\n1 FAILED\n2 FAILED\n");
    fs::create_directories(P("secret"));
    Put(P("secret_0.log"), "defocara: SECRET\n");
    // `n` retries of task 0, as a record lists them.
    auto retries = [](int n) {
        std::string list;
        for (int i = 0; i < n; ++i) list += R"({"job": ")" + std::to_string(100 + i) + R"(", "tasks": "0"}, )";
        return list;
    };
    // The good record with `from` replaced by `to`.
    auto edit = [&](const std::string& from, const std::string& to) {
        return [=, this] {
            std::string text = good;
            const size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            Put(Record(), text.replace(at, from.size(), to));
        };
    };
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(Record().c_str(), 0644), 0); }},
        {"a folder", [&] { fs::create_directories(Record()); }},
        {"2 MiB", [&] { Put(Record(), good + std::string(2 << 20, ' ')); }},
        {"no JSON", [&] { Put(Record(), "{\"output\": "); }},
        {"a list", [&] { Put(Record(), "[1, 2]"); }},
        {"20 million frames in chunks of 1", edit("\"last\": 6", "\"last\": 20000000")},
        {"frames beyond the host's time", edit("\"first\": 1", "\"first\": -2147483648")},
        {"a frame beyond int", edit("\"last\": 6", "\"last\": 4294967302")},
        {"chunks larger than the shot", edit("\"chunk\": 2", "\"chunk\": 2147483647")},
        {"chunks of 0", edit("\"chunk\": 2", "\"chunk\": 0")},
        {"a frame as text", edit("\"first\": 1", "\"first\": \"1\"")},
        {"max_running below 0", edit("\"max_running\": 0", "\"max_running\": -1")},
        {"a relative output", edit("\"output\": \"/", "\"output\": \"")},
        {"an output without a pattern", edit("out.#.exr", "out.exr")},
        {"a job id of a path", edit("\"job\": \"1\"", "\"job\": \"../../secret\"")},
        {"a cluster of a path", edit("\"cluster\": \"test\"", "\"cluster\": \"../x\"")},
        {"a task beyond the shot's", edit("\"tasks\": \"0-2\"", "\"tasks\": \"0-7\"")},
        {"a task below 0", edit("\"tasks\": \"0-2\"", "\"tasks\": [-1]")},
        {"tasks out of order", edit("\"tasks\": \"0-2\"", "\"tasks\": \"2,1\"")},
        {"tasks twice", edit("\"tasks\": \"0-2\"", "\"tasks\": [1, 1]")},
        {"no tasks", edit("\"tasks\": \"0-2\"", "\"tasks\": \"\"")},
        {"tasks of words", edit("\"tasks\": \"0-2\"", "\"tasks\": \"all\"")},
        {"1001 submissions", edit("\"attempts\": [", "\"attempts\": [" + retries(1000))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Record());
        c.make();
        for (const char* word : {"status", "retry"}) {
            const auto start = std::chrono::steady_clock::now();
            const RunResult r = Farm({"farm", word, job});
            EXPECT_EQ(r.status, 1) << word;
            EXPECT_EQ(r.out, "") << word;
            EXPECT_EQ(r.err.rfind("defocara: " + Record() + ": a damaged job record", 0), 0u) << word << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_LT(std::chrono::steady_clock::now() - start, LinearBound(std::chrono::seconds(10)));
        }
    }
    EXPECT_EQ(Lines(Slurp(P("slurm/sbatch.args"))).size(), 3u);  // only the first submit's call
    fs::remove_all(Record());
    Put(Record(), good);
    const RunResult r = Farm({"farm", "status", job});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(Has(r.out, "SECRET"));

    // A retry that the record could not hold is not submitted.
    std::string full = good;
    Put(Record(), full.replace(full.find("\"attempts\": ["), 13, "\"attempts\": [" + retries(999)));
    const RunResult last = Farm({"farm", "retry", job});
    EXPECT_EQ(last.status, 1);
    EXPECT_TRUE(Has(last.err, "retried 999 times already, as often as a record keeps")) << last.err;
    EXPECT_EQ(Lines(Slurp(P("slurm/sbatch.args"))).size(), 3u);
}

}  // namespace
