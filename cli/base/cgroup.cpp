#include "cli/base/cgroup.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace dcli {
namespace {

// One of the kernel's small files, whole ("" when it cannot be read).
std::string ReadKernelFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (f && text.size() < (size_t(4) << 20)) {
        f.read(buffer, sizeof buffer);
        text.append(buffer, size_t(f.gcount()));
    }
    return text;
}

std::vector<std::string> Split(const std::string& s, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) parts.push_back(part);
    return parts;
}

// mountinfo writes a blank, a tab, a line break and a backslash as \ooo.
std::string Unescaped(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
            if (ec == std::errc() && end == s.data() + i + 4) {
                out += char(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool ListHolds(const std::string& list, const std::string& item) {
    for (const std::string& i : Split(list, ','))
        if (i == item) return true;
    return false;
}

struct Mount {
    std::string root, point;  // the hierarchy's folder mounted, and where
};

// The mount of cgroup v2's hierarchy, or of v1's that holds the memory
// controller. A line: ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER.
std::optional<Mount> MemoryMount(const std::string& mountinfo, bool v2) {
    for (const std::string& line : Split(mountinfo, '\n')) {
        const std::vector<std::string> f = Split(line, ' ');
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 3 >= f.size()) continue;
        const std::string& type = f[dash + 1];
        if (v2 ? type == "cgroup2" : type == "cgroup" && ListHolds(f[dash + 3], "memory"))
            return Mount{Unescaped(f[3]), Unescaped(f[4])};
    }
    return std::nullopt;
}

// The process's group in /proc/self/cgroup: v2's line "0::PATH", v1's
// "ID:CONTROLLERS:PATH" whose controllers hold memory.
std::optional<std::string> GroupPath(const std::string& cgroup, bool v2) {
    for (const std::string& line : Split(cgroup, '\n')) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        if (v2 ? id == "0" && controllers.empty() : ListHolds(controllers, "memory")) return line.substr(b + 1);
    }
    return std::nullopt;
}

// A limit file's bytes; 0 for "max", v1's "unlimited" (a page-rounded
// 2^63) and anything unreadable.
uint64_t LimitIn(const std::string& file) {
    std::string text = ReadKernelFile(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v >= (uint64_t(1) << 62)) return 0;
    return v;
}

// The tightest of `file` in the group's folder and every folder above it up
// to the mount point: a parent's limit holds its children too.
uint64_t TightestUpward(const std::string& root, const Mount& m, const std::string& group, const char* file) {
    // The group's path less the mounted root; a group outside it (as a
    // namespace shows its own root) is the mount point itself.
    std::string rel;
    if (m.root == "/") rel = group;
    else if (group == m.root || group.rfind(m.root + "/", 0) == 0) rel = group.substr(m.root.size());
    std::vector<std::string> parts;
    for (const std::string& p : Split(rel, '/')) {
        if (p == "..") {
            parts.clear();
            break;
        }
        if (!p.empty() && p != ".") parts.push_back(p);
    }
    std::string top = root;
    while (!top.empty() && top.back() == '/') top.pop_back();
    top += m.point;
    uint64_t tightest = 0;
    for (size_t n = parts.size() + 1; n-- > 0;) {
        std::string dir = top;
        for (size_t i = 0; i < n; ++i) dir += "/" + parts[i];
        const uint64_t v = LimitIn(dir + "/" + file);
        if (v != 0 && (tightest == 0 || v < tightest)) tightest = v;
    }
    return tightest;
}

}  // namespace

uint64_t CgroupMemoryLimit(const std::string& root) {
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string cgroup = ReadKernelFile(base + "/proc/self/cgroup");
    const std::string mountinfo = ReadKernelFile(base + "/proc/self/mountinfo");
    uint64_t tightest = 0;
    for (const bool v2 : {true, false}) {
        const std::optional<Mount> mount = MemoryMount(mountinfo, v2);
        const std::optional<std::string> group = GroupPath(cgroup, v2);
        if (!mount || !group) continue;
        const uint64_t v = TightestUpward(base, *mount, *group, v2 ? "memory.max" : "memory.limit_in_bytes");
        if (v != 0 && (tightest == 0 || v < tightest)) tightest = v;
    }
    return tightest;
}

}  // namespace dcli
