// defocara: the depth-of-field effect on image files, through the stand-in
// host, exactly as a compositing host drives it. Each subcommand lives in
// its own cmd_*.cpp.
#include <CLI/CLI.hpp>

#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "cli/base/error.h"
#include "cli/base/interrupt.h"
#include "cli/run/session.h"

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

int main(int argc, char** argv) {
    InstallInterruptHandling();  // before any thread starts
    KeepLargeBlocks();
    CLI::App app{"defocara: defocus images by their depth with the Defocara effect"};
    app.require_subcommand(1);
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return "defocara: " + std::string(e.what()) + " (see defocara " +
               (a->get_parent() ? a->get_name() + " " : std::string()) + "--help)\n";
    });
    std::string module = DefaultModulePath();
    const std::vector<Subcommand> commands = {
        AddRenderCommand(app, module), AddProbeCommand(app, module), AddDemoCommand(app, module),
        AddAboutCommand(app, module),  AddInfoCommand(app, module),  AddFarmCommand(app, module),
        AddViewCommand(app, module),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, std::cout, std::cerr);
        return code == 0 ? 0 : kUsageFailure;
    }
    try {
        for (const Subcommand& c : commands)
            if (c.app->parsed()) return c.run();
    } catch (const Error& e) {
        std::fprintf(StdErr(), "defocara: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        std::fprintf(StdErr(), "defocara: %s\n", e.what());
        return kRuntimeFailure;
    }
    return 0;
}
