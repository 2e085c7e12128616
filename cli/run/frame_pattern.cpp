#include "cli/run/frame_pattern.h"

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "cli/base/error.h"
#include "cli/run/keyframes.h"

namespace dcli {

std::string FramePattern::Name(int frame) const {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*d", pad, frame);
    return prefix + digits + suffix;
}

std::optional<FramePattern> ParsePattern(const std::string& name) {
    static const std::regex printf_style(R"(%(0?)(\d*)d)");
    std::smatch m;
    FramePattern p;
    const size_t base = name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1;
    const std::string file = name.substr(base);
    if (std::regex_search(file, m, printf_style)) {
        p.prefix = name.substr(0, base) + m.prefix().str();
        p.suffix = m.suffix().str();
        p.pad = m[2].length() ? std::stoi(m[2].str()) : 1;
        return p;
    }
    const size_t hash = file.find('#');
    if (hash == std::string::npos) return std::nullopt;
    size_t end = hash;
    while (end < file.size() && file[end] == '#') ++end;
    p.prefix = name.substr(0, base) + file.substr(0, hash);
    p.suffix = file.substr(end);
    p.pad = int(end - hash);
    return p;
}

std::vector<int> ParseFrameRange(const std::string& option, const std::string& text) {
    static const std::regex range(R"((-?\d{1,9})(?:-(-?\d{1,9}))?)");
    std::smatch m;
    if (!std::regex_match(text, m, range))
        throw UsageError(option, "\"" + text + "\" is not a frame range A-B");
    const int a = std::stoi(m[1].str());
    const int b = m[2].matched ? std::stoi(m[2].str()) : a;
    CheckFrame(option, a);
    CheckFrame(option, b);
    if (b < a) throw UsageError(option, "\"" + text + "\" ends before it starts");
    std::vector<int> frames;
    for (int f = a; f <= b; ++f) frames.push_back(f);
    return frames;
}

std::vector<int> FramesOnDisk(const FramePattern& pattern) {
    namespace fs = std::filesystem;
    const fs::path prefix(pattern.prefix);
    const fs::path dir = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
    const std::string head = prefix.filename().string();
    std::set<int> frames;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() <= head.size() + pattern.suffix.size() || n.rfind(head, 0) != 0 ||
            n.compare(n.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
            continue;
        const std::string digits = n.substr(head.size(), n.size() - head.size() - pattern.suffix.size());
        if (digits.size() < size_t(pattern.pad) || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int f = std::stoi(digits);
        if (pattern.Name(f) == (dir / n).string() || pattern.Name(f) == n) frames.insert(f);
    }
    return {frames.begin(), frames.end()};
}

}  // namespace dcli
