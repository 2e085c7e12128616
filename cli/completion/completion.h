// Shell completion scripts made from the command's own CLI11 tables: its
// subcommands to any depth, each one's options, which arguments are files
// or folders, and the values of enumerated options. What the tables say is
// read once into a plain description (Describe), which each shell's writer
// turns into its script.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace dcli::completion {

// What an option or a positional takes.
enum class Takes {
    Nothing,  // a flag
    Text,     // a value nothing can be offered for
    File,     // a file's path (every positional, unless typed otherwise)
    Folder,   // a folder's path
    OneOf,    // one of `values`
};

struct Argument {
    // "-q", "--quiet"; for a positional its one name, as the help shows it.
    std::vector<std::string> names;
    std::string help;
    Takes takes = Takes::Nothing;
    std::vector<std::string> values;  // for OneOf
    bool required = false;            // positionals
    bool repeats = false;             // a positional that takes any number of words
};

struct Command {
    std::string name;
    std::string help;
    std::vector<Argument> options;      // in the order the command declares them
    std::vector<Argument> positionals;  // in order
    std::vector<Command> subcommands;
};

// The command as its tables declare it, under `name`. Hidden subcommands and
// options (CLI11's empty group) are left out; option groups' options belong
// to the command that holds the group.
Command Describe(const CLI::App& app, const std::string& name);

// What an option's type name ("TEXT:{1,1/2,1/4}", "INT:INT in [0 - 9]",
// "TEXT:FILE", "DIR") says it takes; `positional` decides plain text.
Takes TakesOf(const std::string& type_name, bool positional, std::vector<std::string>* values);

// The scripts: bash's is sourced from bash-completion's folder (or by hand)
// and defines the function _NAME; zsh's is the autoloaded file _NAME.
std::string BashScript(const Command& command);
std::string ZshScript(const Command& command);

}  // namespace dcli::completion
