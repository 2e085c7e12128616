// A bad command line in one line that says what went wrong and where to
// read more: an unknown option or command with the one most likely meant,
// and every usage error pointing at its subcommand's help.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace dcli {

// The subcommands the command line chose, as their help names them
// ("render", "farm submit"); "" for none.
std::string ChosenCommand(const CLI::App& app);

// "see defocara render --help" for the subcommand chosen.
std::string SeeHelp(const CLI::App& app);

// What is wrong with the command line the parser refused: "unknown option
// --max-raduis (did you mean --max-radius?)", "unknown command rendr (did
// you mean render?)", else the parser's own words.
std::string UsageProblem(const CLI::App& app, const CLI::ParseError& error);

}  // namespace dcli
