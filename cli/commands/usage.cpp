#include "cli/commands/usage.h"

#include <vector>

#include "cli/base/error.h"
#include "cli/base/nearest.h"

namespace dcli {
namespace {

// The innermost subcommand chosen (the command itself when none is).
const CLI::App* Deepest(const CLI::App& app) {
    const CLI::App* a = &app;
    while (!a->get_subcommands().empty()) a = a->get_subcommands().front();
    return a;
}

// Options a user may mean there: its own and those of the commands around
// it (-v before the subcommand), never a hidden one.
std::vector<std::string> OptionsOf(const CLI::App* a) {
    std::vector<std::string> names;
    for (; a; a = a->get_parent())
        for (const CLI::Option* o : a->get_options()) {
            if (o->get_group().empty()) continue;
            for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
            for (const std::string& n : o->get_snames()) names.push_back("-" + n);
        }
    return names;
}

std::vector<std::string> CommandsOf(const CLI::App* a) {
    std::vector<std::string> names;
    for (const CLI::App* sub : a->get_subcommands(nullptr))
        if (!sub->get_group().empty()) names.push_back(sub->get_name());
    return names;
}

std::string Meant(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string meant = Nearest(word, candidates);
    return meant.empty() ? std::string() : " (did you mean " + meant + "?)";
}

}  // namespace

std::string ChosenCommand(const CLI::App& app) {
    std::string path;
    for (const CLI::App* a = &app; !a->get_subcommands().empty();) {
        a = a->get_subcommands().front();
        path += (path.empty() ? "" : " ") + a->get_name();
    }
    return path;
}

std::string SeeHelp(const CLI::App& app) {
    const std::string chosen = ChosenCommand(app);
    return "see defocara " + (chosen.empty() ? std::string() : chosen + " ") + "--help";
}

std::string UsageProblem(const CLI::App& app, const CLI::ParseError& error) {
    // A word the parser could not place explains a missing one better than
    // the parser does ("--frames is required" for a misspelt --frames).
    const std::vector<std::string> extra = app.remaining(true);
    const CLI::App* at = Deepest(app);
    for (const std::string& word : extra)
        if (word.size() > 1 && word[0] == '-') {
            const std::string name = word.substr(0, word.find('='));
            return "unknown option " + OneLine(name) + Meant(name, OptionsOf(at));
        }
    if (!extra.empty()) {
        if (at->get_require_subcommand_min() > 0)
            return "unknown command " + OneLine(extra.front()) + Meant(extra.front(), CommandsOf(at));
        return "unexpected argument " + OneLine(extra.front());
    }
    return OneLine(error.what());
}

}  // namespace dcli
