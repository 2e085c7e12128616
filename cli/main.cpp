// defocara: the depth-of-field effect on image files, through the stand-in
// host, exactly as a compositing host drives it. Each subcommand lives in a
// file of its own (cli/commands.h).
#include <CLI/CLI.hpp>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "cli/commands/usage.h"
#include "cli/completion/completion.h"
#include "cli/base/error.h"
#include "cli/base/interrupt.h"
#include "cli/run/options.h"
#include "cli/run/session.h"
#include "effect/version.h"

using namespace dcli;

// Read by the leak checker of sanitizer builds: the image library's PNG
// reader loses a small string when it abandons a damaged file (it jumps out
// of the codec past the string's owner). Not our memory, and bounded.
extern "C" const char* __lsan_default_suppressions() { return "leak:libOpenImageIO.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

// Frames are large blocks allocated and freed again for every frame: kept
// in the heap rather than handed back to the system and faulted in afresh
// (about half of a sequence's system time otherwise).
void KeepLargeBlocks() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 256 << 20);
}

// defocara --version: the command's version ("1.6.0" in a release build,
// "1.6.0-dev" in any other), then the module's as its global set-up reports
// it in the host's version word (major from bit 19, minor 15..18, bug-fix
// 11..14), with the word itself.
void PrintVersions(const std::string& module) {
    std::printf("defocara %s\n", DEFOCARA_COMMAND_VERSION);
    std::fflush(stdout);
    Session session(module);
    const uint32_t word = session.host().out().version;
    std::printf("module: Defocara %u.%u.%u (version word 0x%08X)\n", word >> 19, (word >> 15) & 15, (word >> 11) & 15,
                word);
}

int main(int argc, char** argv) {
    InstallInterruptHandling();  // before any thread starts
    KeepLargeBlocks();
    CLI::App app{"defocara: defocus images by their depth with the Defocara effect"};
    app.require_subcommand(1);
    app.get_formatter()->column_width(36);  // room for "--output-bits INT:{8,16,32}"
    std::string module = DefaultModulePath();
    // Answered before the subcommand that is otherwise required.
    bool version = false;
    app.add_flag_callback(
        "-V,--version", [&version] {
            version = true;
            throw CLI::Success();
        },
        "Print the command's version and the module's, and exit");
    // defocara completion bash|zsh: the shell's completion script, made from
    // these very tables (the build installs what it prints); hidden.
    std::string shell;
    CLI::App* completion = app.add_subcommand("completion", "Print a shell's completion script")->group("");
    completion->add_option("SHELL", shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
    AddVerbosityFlags(&app);  // before the subcommand; each that talks takes them after it too
    const std::vector<Subcommand> commands = {
        AddRenderCommand(app, module), AddProbeCommand(app, module), AddDemoCommand(app, module),
        AddAboutCommand(app, module),  AddInfoCommand(app, module),  AddFarmCommand(app, module),
        AddViewCommand(app, module),
    };

    // Every usage error is one line that points at its subcommand's help.
    auto usage = [&app](const std::string& problem) {
        std::fprintf(StdErr(), "defocara: %s; %s\n", problem.c_str(), SeeHelp(app).c_str());
        return kUsageFailure;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (!version) {
            if (e.get_exit_code() == 0) return app.exit(e, std::cout, std::cerr);  // --help
            return usage(UsageProblem(app, e));
        }
    } catch (const std::exception& e) {
        // An option's own check (--max-memory's size) throws during the parse.
        return usage(OneLine(e.what()));
    }
    try {
        if (version) {
            PrintVersions(module);
            return 0;
        }
        if (completion->parsed()) {
            const completion::Command described = completion::Describe(app, "defocara");
            std::fputs((shell == "bash" ? completion::BashScript(described) : completion::ZshScript(described)).c_str(),
                       stdout);
            return 0;
        }
        for (const Subcommand& c : commands)
            if (c.app->parsed()) return c.run();
    } catch (const Error& e) {
        if (e.status() == kUsageFailure) return usage(e.what());
        std::fprintf(StdErr(), "defocara: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        std::fprintf(StdErr(), "defocara: %s\n", OneLine(e.what()).c_str());
        return kRuntimeFailure;
    }
    return 0;
}
