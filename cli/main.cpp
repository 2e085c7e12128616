// defocara: the effect on the command line, through the stand-in host.
#include <cstdio>
#include <string>

#include "kvhost/kvhost.h"

#if defined(_WIN32)
static const char* kModuleName = "Defocara.dll";
#else
static const char* kModuleName = "libdefocara.so";
#endif

int main(int argc, char** argv) {
    std::string dir = argv[0];
    auto slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    std::string error;
    auto host = kvhost::Host::Load(dir + "/" + kModuleName, &error);
    if (!host) {
        std::fprintf(stderr, "defocara: %s\n", error.c_str());
        return 1;
    }
    (void)argc;
    if (int32_t err = host->GlobalSetup()) {
        std::fprintf(stderr, "defocara: set-up failed (%d): %s\n", err, host->Message().c_str());
        return 1;
    }
    host->About();
    std::printf("%s\n", host->Message().c_str());
    host->GlobalSetdown();
    return 0;
}
