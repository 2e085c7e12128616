/*
 * Finds the running executable through /proc and looks for companion files relative to its folder,
 * or to the current directory when the path is unknown.
 */
#include "cli/base/self_path.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace dcli {

const std::string& SelfPath() {
    static const std::string path = [] {
        std::error_code ec;
        const fs::path p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : p.string();
    }();
    return path;
}

std::string FindBesideSelf(const std::string& name) {
    const fs::path dir = SelfPath().empty() ? fs::path(".") : fs::path(SelfPath()).parent_path();
    // For /usr/bin the second candidate normalizes to /usr/lib/defocara/name.
    const fs::path candidates[] = {dir / name, (dir / ".." / "lib" / "defocara" / name).lexically_normal()};
    std::error_code ec;
    for (const fs::path& p : candidates)
        if (fs::exists(p, ec)) return p.string();
    return candidates[0].string();
}

}  // namespace dcli
