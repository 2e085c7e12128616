// The completion scripts, made from a small command built here as the real
// one is built: what the description reads from CLI11's tables, and the
// scripts run in real shells. Bash completes in a scripted session (the
// completion function called as bash-completion calls it); zsh parses its
// script and hands every entry to a stand-in _arguments, which shows that
// the quoting survives zsh's reading of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/completion/completion.h"
#include "cli/base/spawn.h"
#include "tests/support/folder.h"

namespace {

namespace fs = std::filesystem;
using dcli::completion::Argument;
using dcli::completion::Command;
using dcli::completion::Takes;
using Words = std::vector<std::string>;

// A command shaped like defocara: subcommands with positionals, files,
// enumerated values, a range, flags, an option group, hidden pieces, and a
// subcommand with subcommands of its own.
struct Tool {
    // CLI11 keeps references to the variables its options are bound to, so they live beside the
    // app. Several options can share `text` because these tests only describe the command and
    // never parse arguments into it.
    CLI::App app{"A tool"};
    std::string text, file, folder, scale, label;
    int bits = 8, level = 2, threads = 0, count = 0;
    bool quiet = false, version = false;
    std::vector<std::string> jobs;

    Tool() {
        app.add_flag("-V,--version", version, "Print the version");
        CLI::App* render = app.add_subcommand("render", "Render [a frame]: or more");
        render->add_option("INPUT", text, "Input image")->required();
        render->add_option("OUTPUT", text, "Output image")->required();
        // A file can be declared in two ways, by type name here and by a validator on the next
        // option. Both have to come out as Takes::File.
        render->add_option("--depth", file, "Depth from this image")->type_name("FILE");
        render->add_option("--module", file, "The module")->check(CLI::ExistingFile);
        render->add_option("--into", folder, "A folder")->check(CLI::ExistingDirectory);
        render->add_option("--scale", scale, "Render scale")->check(CLI::IsMember({"1", "1/2", "1/4"}));
        render->add_option("--bits", bits, "Bits")->check(CLI::IsMember({8, 32}));
        render->add_option("--label", label, "Odd values")->check(CLI::IsMember({"it's", "a b", "$(touch pwned)"}));
        render->add_option("--png-compression", level, "zlib level")->check(CLI::Range(0, 9));
        render->add_option("--threads", threads, "Threads")->check(CLI::Range(0, 4096));
        render->add_option("--focal-plane", text, "Focal plane");
        render->add_flag("-q,--quiet", quiet, "No progress");
        // An empty group name is CLI11's way of hiding an option or a subcommand from the help,
        // and the description has to leave it out too.
        render->add_option("--secret", text, "Hidden")->group("");
        // CLI11 holds an option group as a nameless subcommand, so its options must be folded into
        // render and the group must not be listed as a subcommand.
        render->add_option_group("Depth mapping")->add_option("--depth-range", text, "NEAR,FAR");
        CLI::App* demo = app.add_subcommand("demo", "The demo");
        demo->add_option("OUTPUT", text, "The picture");
        demo->add_option("--size", text, "W,H");
        CLI::App* farm = app.add_subcommand("farm", "On a cluster");
        farm->add_subcommand("submit", "Submit")->add_option("--chunk", count, "Frames per task");
        // Binding to a vector lets the positional take any number of words, which the description
        // reports as `repeats`.
        farm->add_subcommand("status", "Status")->add_option("JOBS", jobs, "Jobs or folders");
        app.add_subcommand("count", "Count")->add_option("N", count, "How many");
        app.add_subcommand("completion", "Hidden")->group("");
    }
};

// Any spelling finds the argument, so -V and --version give the same entry. The pointer leads into
// `list` and is good only as long as the list is; null means no such name.
const Argument* Find(const std::vector<Argument>& list, const std::string& name) {
    for (const Argument& a : list)
        for (const std::string& n : a.names)
            if (n == name) return &a;
    return nullptr;
}

// Looks at direct subcommands only, so a nested one takes two calls, as for farm and then status.
// The result points into `c`.
const Command* Sub(const Command& c, const std::string& name) {
    for (const Command& s : c.subcommands)
        if (s.name == name) return &s;
    return nullptr;
}

// ---------------------------------------------------------------- what the tables say

TEST(CompletionTypeNames, TellWhatAnArgumentTakes) {
    struct Case {
        const char* type;
        bool positional;
        Takes takes;
        Words values;
    };
    // CLI11 writes a type name as the value's type, a colon and the validator's description. A
    // short integer range is spelled out, so [0 - 9] gives ten values, while [0 - 4096] would give
    // 4097 and stays plain text. In a mapping such as low->1 the word to type is the key, low.
    const Case cases[] = {
        {"TEXT:{1,1/2,1/4}", false, Takes::OneOf, {"1", "1/2", "1/4"}},
        {"INT:{8,16,32}", false, Takes::OneOf, {"8", "16", "32"}},
        {"TEXT:{low->1,high->2}", false, Takes::OneOf, {"low", "high"}},
        {"INT:INT in [0 - 9]", false, Takes::OneOf, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {"INT:INT in [-1 - 1]", false, Takes::OneOf, {"-1", "0", "1"}},
        {"INT:INT in [0 - 4096]", false, Takes::Text, {}},      // too many to offer
        {"FLOAT:FLOAT in [0.5 - 2]", false, Takes::Text, {}},  // not integers
        {"TEXT:FILE", false, Takes::File, {}},
        {"FILE", false, Takes::File, {}},
        {"PATH(existing)", false, Takes::File, {}},
        {"TEXT:DIR", false, Takes::Folder, {}},
        {"FILENAME", false, Takes::Text, {}},  // a word that merely starts like one
        {"TEXT", false, Takes::Text, {}},
        {"TEXT", true, Takes::File, {}},  // a positional is a file unless typed otherwise
        {"INT", true, Takes::Text, {}},
        {"FLOAT:POSITIVE", true, Takes::Text, {}},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so values from an earlier one can't make a later comparison pass or
        // fail.
        Words values;
        EXPECT_EQ(dcli::completion::TakesOf(c.type, c.positional, &values), c.takes) << c.type;
        EXPECT_EQ(values, c.values) << c.type;
    }
}

TEST(CompletionDescribe, ReadsTheTablesAsDeclared) {
    Tool tool;
    const Command c = dcli::completion::Describe(tool.app, "tool");
    EXPECT_EQ(c.name, "tool");
    Words names;
    // The names are compared in order, so this also holds the description to the order of
    // declaration.
    for (const Command& s : c.subcommands) names.push_back(s.name);
    EXPECT_EQ(names, (Words{"render", "demo", "farm", "count"})) << "the hidden one left out";
    ASSERT_TRUE(Find(c.options, "-V"));
    EXPECT_EQ(Find(c.options, "-V")->names, (Words{"-V", "--version"}));
    EXPECT_EQ(Find(c.options, "--version")->takes, Takes::Nothing);

    // A reference into `c`, as are the pointers Find returns from it, so `c` has to outlive them.
    const Command& render = *Sub(c, "render");
    EXPECT_EQ(render.help, "Render [a frame]: or more");
    // --help is not declared in Tool: CLI11 adds it to each subcommand by itself. --focal-plane
    // has the same TEXT type as INPUT, yet it is Text because only a positional defaults to a
    // file.
    const std::map<std::string, Takes> takes = {
        {"--help", Takes::Nothing},  {"--depth", Takes::File},  {"--module", Takes::File},
        {"--into", Takes::Folder},   {"--scale", Takes::OneOf}, {"--bits", Takes::OneOf},
        {"--focal-plane", Takes::Text}, {"--threads", Takes::Text}, {"--quiet", Takes::Nothing},
        {"--depth-range", Takes::Text},  // from its option group
    };
    for (const auto& [name, kind] : takes) {
        const Argument* a = Find(render.options, name);
        ASSERT_TRUE(a) << name;
        EXPECT_EQ(a->takes, kind) << name;
    }
    EXPECT_EQ(Find(render.options, "--bits")->values, (Words{"8", "32"}));
    EXPECT_FALSE(Find(render.options, "--secret")) << "hidden";

    // The count is asserted first because the lines after it index the vector.
    ASSERT_EQ(render.positionals.size(), 2u);
    EXPECT_EQ(render.positionals[0].names, Words{"INPUT"});
    EXPECT_TRUE(render.positionals[0].required);
    EXPECT_FALSE(render.positionals[1].repeats);
    const Command& demo = *Sub(c, "demo");
    ASSERT_EQ(demo.positionals.size(), 1u);
    EXPECT_FALSE(demo.positionals[0].required);
    const Command& status = *Sub(*Sub(c, "farm"), "status");
    ASSERT_EQ(status.positionals.size(), 1u);
    EXPECT_TRUE(status.positionals[0].repeats);
    EXPECT_EQ(Sub(c, "count")->positionals[0].takes, Takes::Text);
}

// ---------------------------------------------------------------- the scripts in their shells

class CompletionScripts : public testing_kv::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        fs::create_directories(dir / "shots");
        // The completions need only the names of these files, so one byte is enough content.
        for (const char* f : {"shots/a.exr", "shots/b.png"}) std::ofstream(dir / f).put('x');
        command = dcli::completion::Describe(tool.app, "tool");
    }

    std::string Write(const std::string& name, const std::string& text) const {
        const fs::path p = dir / name;
        // The unnamed stream closes at the end of the statement, so the whole text is in the file
        // before its path is handed to a shell.
        std::ofstream(p) << text;
        return p.string();
    }

    // What bash offers for the words, the last one being completed, run as
    // bash-completion runs the function (COMP_WORDS split at = as bash splits them).
    Words Complete(const Words& words) const {
        // The test must have written tool.bash with Write before it calls this. After the -c text,
        // "bash" becomes $0, the folder $1 and the script $2; shift 2 then leaves just the words.
        // They travel as arguments and not inside the script text, so they need no quoting.
        // COMP_CWORD counts from 0: for tool render --sc there are three words and the index is 2.
        const std::string script = (dir / "tool.bash").string();
        Words argv = {"bash", "--norc", "--noprofile", "-c",
                      "cd \"$1\" && source \"$2\" && shift 2 && COMP_WORDS=(\"$@\") && "
                      "COMP_CWORD=$(($# - 1)) && _tool && printf '%s\\n' \"${COMPREPLY[@]}\"",
                      "bash", dir.string(), script};
        argv.insert(argv.end(), words.begin(), words.end());
        const dcli::ProgramResult r = dcli::RunProgram(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // Anything a completion function prints to stderr would land in the middle of the user's
        // command line, so even a warning counts as a failure.
        EXPECT_EQ(r.err, "");
        Words offered;
        std::istringstream lines(r.out);
        // With an empty COMPREPLY, printf still prints one empty line; dropping it makes "nothing
        // offered" an empty list.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) offered.push_back(line);
        std::sort(offered.begin(), offered.end());
        return offered;
    }

    Tool tool;
    Command command;
};

TEST_F(CompletionScripts, BashCompletesSubcommandsOptionsValuesAndFiles) {
    Write("tool.bash", dcli::completion::BashScript(command));
    struct Case {
        Words words;
        Words offered;
    };
    // Bash replaces only the word being completed. When --scale=1/ arrives split, that word is 1/
    // and the offers are bare values; when it arrives whole, each offer must repeat --scale= or
    // the option would be lost. In the case with --focal-plane 3 -q, the 3 belongs to the option
    // and -q takes nothing, so shots/b is the first positional and files are offered.
    const Case cases[] = {
        {{"tool", ""}, {"count", "demo", "farm", "render"}},
        {{"tool", "re"}, {"render"}},
        {{"tool", "--"}, {"--help", "--version"}},
        {{"tool", "render", "--sc"}, {"--scale"}},
        {{"tool", "render", "--depth-r"}, {"--depth-range"}},
        {{"tool", "render", "--se"}, {}},  // hidden
        {{"tool", "render", "--scale", ""}, {"1", "1/2", "1/4"}},
        {{"tool", "render", "--scale", "=", ""}, {"1", "1/2", "1/4"}},  // right after --scale=
        {{"tool", "render", "--scale", "=", "1/"}, {"1/2", "1/4"}},
        {{"tool", "render", "--scale=1/"}, {"--scale=1/2", "--scale=1/4"}},  // = not a word break
        {{"tool", "render", "--bits", ""}, {"32", "8"}},
        {{"tool", "render", "--png-compression", "1"}, {"1"}},
        {{"tool", "render", "--label", ""}, {"$(touch pwned)", "a b", "it's"}},
        {{"tool", "render", "--focal-plane", ""}, {}},  // a number: nothing to offer
        {{"tool", "render", "--depth", "shots/a"}, {"shots/a.exr"}},
        {{"tool", "render", "--into", "sh"}, {"shots"}},
        {{"tool", "render", "shots/"}, {"shots/a.exr", "shots/b.png"}},
        // An option's value is no positional, a flag takes none.
        {{"tool", "render", "--focal-plane", "3", "-q", "shots/b"}, {"shots/b.png"}},
        {{"tool", "render", "--scale", "=", "1/2", "-q", "--th"}, {"--threads"}},
        {{"tool", "render", "in.exr", "out.exr", "shots/"}, {}},  // no third positional
        {{"tool", "demo", "shots/b"}, {"shots/b.png"}},
        {{"tool", "farm", ""}, {"status", "submit"}},
        {{"tool", "farm", "submit", "--ch"}, {"--chunk"}},
        {{"tool", "farm", "status", "1", "2", "shots/a"}, {"shots/a.exr"}},  // any number of them
        {{"tool", "count", "shots/"}, {}},  // a number
    };
    for (const Case& c : cases) {
        // Complete returns its offers sorted as strings, which puts "32" before "8", so the
        // expected list is sorted the same way and the table can use any order.
        Words sorted = c.offered;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(Complete(c.words), sorted) << ::testing::PrintToString(c.words);
    }
    // The --label values include $(touch pwned). The session has changed into `dir`, so expanding
    // that value would have left the file here.
    EXPECT_FALSE(fs::exists(dir / "pwned")) << "a value ran as a command";
}

TEST_F(CompletionScripts, ZshReadsEverySpecAsWritten) {
    const std::string zsh = "/usr/bin/zsh";
    if (!fs::exists(zsh)) GTEST_SKIP() << "no zsh (scripts/install-deps installs it)";
    const std::string script = Write("_tool", dcli::completion::ZshScript(command));
    // With -n zsh parses the script without running it, so a syntax error shows up here and not as
    // a puzzling failure in the calls below.
    const dcli::ProgramResult parsed = dcli::RunProgram({zsh, "-n", script});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    // Every function defined, then each one run against stand-ins that print
    // what they were given, one argument a line.
    const std::string stubs = Write("stubs.zsh",
                                    "_arguments() { print -rl -- \"$@\"; state=$STUB_STATE }\n"
                                    "_describe() { print -rl -- \"${(@P)4}\" }\n"
                                    "source ${1:h}/_tool_body\n");
    // Sourcing the script whole would also run its closing call. Searching from the end finds that
    // call and not an earlier mention of the same text, and everything before it is kept.
    std::string body = dcli::completion::ZshScript(command);
    body = body.substr(0, body.rfind("_tool \"$@\""));  // the definitions, not the call
    Write("_tool_body", body);
    auto specs = [&](const std::string& function) {
        const dcli::ProgramResult r = dcli::RunProgram({zsh, "-f", "-c", "source $1 $1; " + function, "zsh", stubs});
        EXPECT_EQ(r.status, 0) << function << ": " << r.err;
        return r.out;
    };
    const std::string render = specs("_tool_render");
    // What is compared is the text after zsh has removed the script's own quoting. The backslashes
    // still in the --label entry are meant for _arguments, which reads the list in parentheses
    // once more. The list (-q --quiet) before each spelling of the flag stops both from being
    // offered once either is typed. The line end in each entry keeps a longer spec from matching
    // by its beginning.
    for (const char* entry : {"--depth=[Depth from this image]:depth:_files\n", "--into=[A folder]:into:_files -/\n",
                             "--scale=[Render scale]:scale:(1 1/2 1/4)\n",
                             "--label=[Odd values]:label:(it\\'s a\\ b \\$\\(touch\\ pwned\\))\n",
                             "--png-compression=[zlib level]:png-compression:(0 1 2 3 4 5 6 7 8 9)\n",
                             "(-q --quiet)-q[No progress]\n(-q --quiet)--quiet[No progress]\n", "1:INPUT:_files\n",
                             "2:OUTPUT:_files\n"})
        EXPECT_NE(render.find(entry), std::string::npos) << entry << " not in:\n" << render;
    EXPECT_EQ(render.find("--secret"), std::string::npos);
    // In a spec for _arguments a doubled colon makes the positional optional, unlike the required
    // 1:INPUT above, and a leading * lets it repeat.
    EXPECT_NE(specs("_tool_demo").find("1::OUTPUT:_files\n"), std::string::npos);
    EXPECT_NE(specs("_tool_farm_status").find("*:JOBS:_files\n"), std::string::npos);
    const std::string top = specs("_tool");
    EXPECT_NE(top.find("1:subcommand:->subcommand\n"), std::string::npos) << top;
    // With the state set as _arguments sets it, the subcommands and their help.
    const std::string listed = specs("STUB_STATE=subcommand; _tool");
    EXPECT_NE(listed.find("render:Render [a frame]: or more\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("completion"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

}  // namespace
