// libFuzzer entry: one host scene per input; a broken invariant aborts.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/scene_fuzz.h"
#include "kvhost/kvhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One host kept for the whole run holds the module loaded, so that each
    // input's fresh host finds it mapped already.
    static std::unique_ptr<kvhost::Host> keeper = [] {
        std::string error;
        auto h = kvhost::Host::Load(DEFOCARA_MODULE_PATH, &error);
        if (!h) {
            std::fprintf(stderr, "cannot load the module: %s\n", error.c_str());
            std::abort();
        }
        return h;
    }();
    const std::string broken = fuzzscene::Run(DEFOCARA_MODULE_PATH, data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
