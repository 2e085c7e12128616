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
    std::string Submit(const std::vector<std::string>& more = {}, const std::string& out = "out.####.exr") const {
        Inputs(1, 6);
        std::vector<std::string> args = {"farm", "submit", P("shot/in.####.exr"), P("shot/" + out), "--frames", "1-6",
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
    const RunResult r = Run({"farm", "submit", shot + "/in.####.exr", shot + "/out.####.exr", "--frames", "1-25",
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

    const std::vector<std::string> want = {"render", shot + "/in.####.exr", shot + "/out.####.exr",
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
}

// What the farm refuses before anything is submitted: each a line, with
// its status (2 for the command line, 1 for what is not there).
TEST_F(FarmTest, FarmRefusesWhatTheClusterCannotRun) {
    fs::create_directories(P("100%"));
    const std::string in = P("shot/in.####.exr"), out = P("shot/out.####.exr");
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
        {{"--allow-local-paths", "--account", "a$(id)"}, 2, "--account: \"a$(id)\" is not an account's name"},
        {{"--allow-local-paths", "--qos", "q\n"}, 2, "--qos: \"q\\n\" is not a quality of service's name"},
        {{"--allow-local-paths", "--constraint", "a b"}, 2, "--constraint: \"a b\" is not a constraint"},
        {{"--allow-local-paths", "--sbatch-arg=--comment=a b"}, 2, "--sbatch-arg: \"--comment=a b\" is not one of"},
        {{"--allow-local-paths", "--sbatch-arg=--comment=`id`"}, 2, "--sbatch-arg: \"--comment=`id`\" is not one of"},
        {{"--allow-local-paths", "--sbatch-arg=-p"}, 2, "--sbatch-arg: \"-p\" is not one of sbatch's long options"},
        {{"--allow-local-paths", "--sbatch-arg=--array=0-99"}, 2, "--sbatch-arg: --array is the farm's own"},
        {{"--allow-local-paths", "--sbatch-arg=--arr=0-99"}, 2, "--sbatch-arg: --arr is the farm's own"},
        {{"--allow-local-paths", "--sbatch-arg=--wrap=id"}, 2, "--sbatch-arg: --wrap is the farm's own"},
        {{"--allow-local-paths", "--sbatch-arg=--mem=1G"}, 2, "--sbatch-arg: --mem is given by --mem"},
        // Inputs the tasks would not find, from one listing of the folder.
        {{"--allow-local-paths", "--frames", "1-10", "--dry-run"}, 1, Frame("in", 10) + ": no such file"},
        {{"--allow-local-paths", "--frames", "5-4000000", "--dry-run"}, 1, Frame("in", 10) + ": no such file"},
        {{"--allow-local-paths", "--depth", P("shot/d.####.exr"), "--dry-run"}, 1, Frame("d", 3) + ": no such file"},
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
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // not frame by frame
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

    const RunResult percent = Farm({"farm", "submit", in, P("100%/out.####.exr"), "--frames", "1-9", "--chunk", "3",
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

}  // namespace
