// The command's subcommands, one file each: every one adds its options to
// the parser and hands back what runs it once the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace dcli {

struct Subcommand {
    CLI::App* app = nullptr;
    std::function<int()> run;  // called when `app` was chosen
};

// `module` is the --module option every subcommand shares; the parser fills
// it before `run` is called.
Subcommand AddRenderCommand(CLI::App& parent, std::string& module);
Subcommand AddProbeCommand(CLI::App& parent, std::string& module);
Subcommand AddDemoCommand(CLI::App& parent, std::string& module);
Subcommand AddAboutCommand(CLI::App& parent, std::string& module);
Subcommand AddInfoCommand(CLI::App& parent, std::string& module);
Subcommand AddFarmCommand(CLI::App& parent, std::string& module);
Subcommand AddViewCommand(CLI::App& parent, std::string& module);

}  // namespace dcli
