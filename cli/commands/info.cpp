// defocara about and defocara info: what the effect and its registration
// resource say of themselves.
#include <cstdio>

#include "cli/commands.h"
#include "cli/base/error.h"
#include "cli/run/options.h"
#include "cli/run/session.h"
#include "kvhost/registration.h"

namespace dcli {
namespace {

int About(const std::string& module) {
    Session session(module);
    std::string text = session.AboutText();
    for (size_t at; (at = text.find("#{cr}")) != std::string::npos;) text.replace(at, 5, "\n");
    std::printf("%s\n", text.c_str());
    return 0;
}

// What the module's registration resource says, read from the file as the
// host reads it, and whether set-up agrees with it.
int Info(const std::string& module) {
    kvhost::Registration reg;
    std::string error;
    if (!kvhost::ReadRegistration(module, &reg, &error)) throw Error(module, WithoutSubject(error, module));
    std::printf("%s", kvhost::DescribeRegistration(reg).c_str());
    Session session(module);
    const auto& warnings = session.host().registration_warnings();
    std::printf("set-up:          %s\n", warnings.empty() ? "agrees with the resource" : "disagrees (see above)");
    return warnings.empty() ? 0 : kRuntimeFailure;
}

}  // namespace

Subcommand AddAboutCommand(CLI::App& parent, std::string& module) {
    CLI::App* cmd = parent.add_subcommand("about", "Show the effect's About text");
    AddModuleOption(cmd, module);
    return {cmd, [&module] { return About(module); }};
}

Subcommand AddInfoCommand(CLI::App& parent, std::string& module) {
    CLI::App* cmd = parent.add_subcommand("info", "Show what the module's registration resource says");
    AddModuleOption(cmd, module);
    return {cmd, [&module] { return Info(module); }};
}

}  // namespace dcli
