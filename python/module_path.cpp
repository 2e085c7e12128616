/*
 * Finds the effect's library by testing two places relative to this extension's own file, in
 * order.
 */
#include "python/module_path.h"

#include <dlfcn.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace dpy {

std::string DefaultModulePath() {
    Dl_info info{};
    // This extension's own file, as the loader opened it.
    const bool known = dladdr(reinterpret_cast<const void*>(&DefaultModulePath), &info) != 0 && info.dli_fname;
    std::error_code ec;
    // Symlinks are resolved, so a linked extension searches beside its real file; a failure gives
    // an empty path and the search starts from ".".
    const fs::path self = known ? fs::canonical(info.dli_fname, ec) : fs::path();
    const fs::path dir = self.empty() ? fs::path(".") : self.parent_path();
    const fs::path candidates[] = {dir / "libdefocara.so",
                                   (dir / ".." / ".." / ".." / "defocara" / "libdefocara.so").lexically_normal()};
    for (const fs::path& p : candidates)
        if (fs::exists(p, ec)) return p.string();
    return candidates[0].string();
}

}  // namespace dpy
