/*
 * Finds the frame-number pattern in a file name, writes the name of a given frame, parses range
 * text, and looks for numbered files in a folder. ParsePattern and SplitNamedFrames share one
 * scanner, FindToken, so they agree on where a pattern lies. Range text goes through
 * ParseFrameRuns, which checks syntax and limits, before ParseFrameRange lists the frames. Both
 * folder searches rebuild a candidate's name with FramePattern::Name and compare, so a file counts
 * when the pattern would write that very name.
 */
#include "cli/run/frame_pattern.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string_view>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/base/nearest.h"
#include "cli/run/keyframes.h"

namespace dcli {

std::string FramePattern::Name(int frame) const {
    // As printf's %0*d writes it: the sign within the width.
    const long long f = frame;
    const std::string digits = std::to_string(f < 0 ? -f : f);
    // The sign takes one place of the width: frame -1 at pad 4 leaves 3 digits and gives -001,
    // while 12345 at pad 4 is already wider and gets no zeros.
    const size_t width = size_t(std::max(0, pad - (f < 0 ? 1 : 0)));
    return prefix + (f < 0 ? "-" : "") + std::string(width > digits.size() ? width - digits.size() : 0, '0') +
           digits + suffix;
}

namespace {

// The pattern that starts at `at` of `file`: its length and padding, or 0.
size_t TokenAt(const std::string& file, size_t at, int* pad) {
    const char c = file[at];
    if (c == '#' || c == '@') {
        size_t end = at;
        while (end < file.size() && (file[end] == '#' || file[end] == '@')) ++end;
        *pad = end - at == 1 && c == '#' ? 4 : int(end - at);  // a lone # is oiiotool's four digits
        return end - at;
    }
    // The lookahead keeps $F from matching the start of a longer word: $FF is no pattern, and $F4a
    // fails as a whole instead of matching as $F.
    static const std::regex printf_style(R"(%(0?)(\d*)d)"), houdini(R"(\$F(\d*)(?![A-Za-z0-9_]))");
    std::smatch m;
    const std::string rest = file.substr(at);
    // A width too large for an int is as far beyond the most as any.
    auto width = [](const std::string& digits) {
        int w = 1;
        if (!digits.empty() && std::from_chars(digits.data(), digits.data() + digits.size(), w).ec != std::errc())
            w = INT_MAX;
        return w;
    };
    // match_continuous ties the match to `at`; without it a pattern further along would be
    // reported at this position.
    if (c == '%' && std::regex_search(rest, m, printf_style, std::regex_constants::match_continuous)) {
        *pad = width(m[2].str());
        return size_t(m.length(0));
    }
    if (c == '$' && std::regex_search(rest, m, houdini, std::regex_constants::match_continuous)) {
        *pad = width(m[1].str());
        return size_t(m.length(0));
    }
    return 0;
}

// The widest padding a pattern takes: a frame number has at most 10 digits.
constexpr int kMaxPad = 64;

// Where the file name's pattern starts (from the name's start) and its
// length and padding; false when it has none. One wider than kMaxPad is a
// usage Error naming `name`.
bool FindToken(const std::string& name, size_t* at, size_t* length, int* pad) {
    const size_t base = name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1;
    const std::string file = name.substr(base);
    // The first hit from the left wins: in a.#.%04d.exr the # is the pattern and %04d stays in the
    // suffix as plain text.
    for (size_t i = 0; i < file.size(); ++i)
        if (const size_t n = TokenAt(file, i, pad); n > 0) {
            if (*pad > kMaxPad)
                throw UsageError(name, "the frame pattern " + OneLine(file.substr(i, n)) + " pads to " +
                                           (*pad == INT_MAX ? std::string("more digits than a number holds")
                                                            : std::to_string(*pad) + " digits") +
                                           ", more than the " + std::to_string(kMaxPad) + " a pattern takes");
            *at = base + i;
            *length = n;
            return true;
        }
    return false;
}

}  // namespace

std::optional<FramePattern> ParsePattern(const std::string& name) {
    size_t at = 0, length = 0;
    int pad = 0;
    if (!FindToken(name, &at, &length, &pad)) return std::nullopt;
    FramePattern p;
    p.prefix = name.substr(0, at);
    p.suffix = name.substr(at + length);
    p.pad = pad;
    p.token = name.substr(at, length);
    return p;
}

std::string PadToken(int pad) {
    if (pad == 4) return "#";
    return std::string(size_t(std::max(1, pad)), pad == 1 ? '@' : '#');
}

NamedFrames SplitNamedFrames(const std::string& name) {
    size_t at = 0, length = 0;
    int pad = 0;
    if (!FindToken(name, &at, &length, &pad)) return {name, ""};
    const size_t base = name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1;
    size_t start = at;
    // Walks back from the pattern over the characters a range may hold, but not into the folder:
    // in scene.1-24#.exr it stops after the dot and leaves 1-24.
    while (start > base && std::string_view("0123456789-x,").find(name[start - 1]) != std::string_view::npos)
        --start;
    const std::string range = name.substr(start, at - start);
    // The search for a dash or comma begins at index 1 because a leading dash is a minus sign: -12
    // alone is no range. The shortest range has three characters, as 1-9.
    if (range.size() < 3 || (start > base && name[start - 1] != '.' && name[start - 1] != '_') ||
        range.find_first_of("-,", 1) == std::string::npos || !(std::isdigit(uint8_t(range[0])) || range[0] == '-'))
        return {name, ""};
    // Text that looks like a range but does not parse, such as 10-1, stays part of the name, so
    // the empty option name given here is not shown to the user.
    try {
        ParseFrameRange("", range);
    } catch (const Error&) {
        return {name, ""};
    }
    return {name.substr(0, start) + name.substr(at), range};
}

std::vector<FrameRun> ParseFrameRuns(const std::string& option, const std::string& text) {
    // At most nine digits, so std::stoi cannot overflow. A step needs an end, so 5x2 fails, and so
    // does the empty piece after a trailing comma.
    static const std::regex item(R"((-?\d{1,9})(?:-(-?\d{1,9})(?:x(\d{1,9}))?)?)");
    std::vector<FrameRun> runs;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::smatch m;
        if (!std::regex_match(part, m, item))
            throw UsageError(option, "\"" + text + "\" is not a frame range such as 1-100, 1-100x2 or 1,5,10-20");
        // A single frame is a run that ends where it starts: 7 gives {7, 7, 1}, 1-100x2 gives {1,
        // 100, 2} and -10--1 gives {-10, -1, 1}.
        FrameRun r{std::stoi(m[1].str()), m[2].matched ? std::stoi(m[2].str()) : std::stoi(m[1].str()),
                   m[3].matched ? std::stoi(m[3].str()) : 1};
        CheckFrame(option, r.first);
        CheckFrame(option, r.last);
        if (r.last < r.first) throw UsageError(option, "\"" + part + "\" ends before it starts");
        // A step of 0 would keep the marking loop in ParseFrameRange from ending.
        if (r.step < 1) throw UsageError(option, "\"" + part + "\" has a step of 0");
        runs.push_back(r);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return runs;
}

std::vector<int> ParseFrameRange(const std::string& option, const std::string& text) {
    const std::vector<FrameRun> runs = ParseFrameRuns(option, text);
    // Marked on one map of the frames the runs span: a list that names
    // frames many times costs no more than naming each once.
    int lo = runs.front().first, hi = runs.front().last;
    for (const FrameRun& r : runs) lo = std::min(lo, r.first), hi = std::max(hi, r.last);
    // For 5,1-3,2 the map covers 1 to 5, and the marks on 1, 2, 3 and 5 are read back in ascending
    // order; the second 2 changes nothing.
    std::vector<bool> named(size_t(int64_t(hi) - lo + 1));
    for (const FrameRun& r : runs)
        for (int64_t f = r.first; f <= r.last; f += r.step) named[size_t(f - lo)] = true;
    std::vector<int> frames;
    for (size_t i = 0; i < named.size(); ++i)
        if (named[i]) frames.push_back(int(int64_t(lo) + int64_t(i)));
    return frames;
}

std::vector<int> FramesOnDisk(const FramePattern& pattern) {
    namespace fs = std::filesystem;
    const fs::path prefix(pattern.prefix);
    const fs::path dir = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
    const std::string head = prefix.filename().string();
    std::set<int> frames;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives no entries, and so an empty
    // result, instead of an exception.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // The length test leaves at least one character for the number, so number[0] below exists
        // and the head and suffix cannot overlap.
        if (n.size() <= head.size() + pattern.suffix.size() || n.rfind(head, 0) != 0 ||
            n.compare(n.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
            continue;
        const std::string number = n.substr(head.size(), n.size() - head.size() - pattern.suffix.size());
        const std::string digits = number[0] == '-' ? number.substr(1) : number;
        if (number.size() < size_t(pattern.pad) || digits.empty() ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Padding of any width (## is eight digits), a number the host's time holds.
        const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
        // Leading zeros are not counted, so 0000000012 passes as 12, and a number of zeros alone
        // keeps its last 0. Nine digits fit std::stoi.
        if (digits.size() - first > 9) continue;
        const int f = (number[0] == '-' ? -1 : 1) * std::stoi(digits.substr(first));
        // Only the name the pattern gives the frame: not 007 for #, nor -0.
        if (pattern.Name(f) == (dir / n).string() || pattern.Name(f) == n) frames.insert(f);
    }
    return {frames.begin(), frames.end()};
}

std::string WhatIsOnDisk(const FramePattern& pattern) {
    namespace fs = std::filesystem;
    const fs::path prefix(pattern.prefix);
    const fs::path dir = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
    const std::string head = prefix.filename().string();
    // Every name HEAD NUMBER SUFFIX in the folder, by its head.
    std::map<std::string, std::vector<std::string>> numbers;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() <= pattern.suffix.size() ||
            n.compare(n.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
            continue;
        size_t start = n.size() - pattern.suffix.size();
        while (start > 0 && std::isdigit(uint8_t(n[start - 1]))) --start;
        const size_t end = n.size() - pattern.suffix.size();
        if (start == end || end - start > 9) continue;
        // A dash before the digits is a sign unless a digit precedes it: in p.-001.exr it belongs
        // to the number, in 1-24.exr to the head.
        if (start > 0 && n[start - 1] == '-' && (start == 1 || !std::isdigit(uint8_t(n[start - 2])))) --start;
        numbers[n.substr(0, start)].push_back(n.substr(start, end - start));
    }
    if (numbers.empty()) return "";
    // The pattern's own head, else the one fewest edits from it.
    auto best = numbers.find(head);
    if (best == numbers.end()) {
        size_t fewest = SIZE_MAX;
        for (auto it = numbers.begin(); it != numbers.end(); ++it)
            if (const size_t d = EditDistance(it->first, head); d < fewest) fewest = d, best = it;
    }
    // The padding that names the most of them (the wider of two that name
    // as many: 1000-1024 are four digits).
    std::set<int> widths = {1};
    for (const std::string& number : best->second) widths.insert(int(number.size()));  // printf's width holds the sign
    FramePattern found{best->first, pattern.suffix, 1, ""};
    std::set<int> frames;
    // The set runs from narrow to wide, so >= lets the wider padding win a tie. For files 0001 to
    // 0024, pad 1 names none and pad 4 names all 24.
    for (const int pad : widths) {
        const FramePattern p{best->first, pattern.suffix, pad, ""};
        std::set<int> named;
        for (const std::string& number : best->second)
            if (const int f = std::stoi(number); p.Name(f) == best->first + number + pattern.suffix) named.insert(f);
        if (named.size() >= frames.size()) found = p, frames = std::move(named);
    }
    // No padding may reproduce a name, as with a lone shot.-0.exr: stoi gives 0, which Name writes
    // as 0 or 00.
    if (frames.empty()) return "";
    const int pad = found.pad;
    const std::string folder = pattern.prefix.substr(0, pattern.prefix.size() - head.size());
    const std::string printf_style = pad > 1 ? "%0" + std::to_string(pad) + "d" : "%d";
    return found.Name(*frames.begin()) +
           (frames.size() > 1 ? " .. " + found.Name(*frames.rbegin()) + " are" : std::string(" is")) +
           " on disk: " + folder + found.prefix + PadToken(pad) + found.suffix + " or " + folder + found.prefix +
           printf_style + found.suffix;
}

void TakeNamedFrames(std::initializer_list<std::string*> names, std::string& frames) {
    std::string named, by;
    for (std::string* name : names) {
        NamedFrames split = SplitNamedFrames(*name);
        if (split.frames.empty()) continue;
        if (!frames.empty())
            throw UsageError("--frames", "and " + *name + " both name the frames: give them once");
        if (!named.empty() && split.frames != named)
            throw UsageError(*name, "names the frames " + split.frames + ", " + by + " " + named);
        // `by` has to take the name before the next line strips its range, so that a later
        // conflict message shows it as typed.
        named = split.frames, by = *name;
        *name = split.name;
    }
    // Set after the loop: set inside it, a second name with the same range would fail the check
    // against --frames.
    if (!named.empty()) frames = named;
}

Error NoFramesOnDisk(const std::string& name, const FramePattern& pattern) {
    const std::string there = WhatIsOnDisk(pattern);
    return Error(name, "no frames on disk match this pattern" + (there.empty() ? std::string() : " (" + there + ")"));
}

std::vector<std::pair<int, int>> MissingFrames(const std::vector<int>& frames, int64_t* count) {
    std::vector<std::pair<int, int>> runs;
    *count = 0;
    // Needs ascending frames. For 1, 2, 6 the step of 4 gives the run 3 to 5 and adds 3 to the
    // count; fewer than two frames have no gap.
    for (size_t i = 1; i < frames.size(); ++i)
        if (int64_t(frames[i]) - frames[i - 1] > 1) {
            runs.emplace_back(frames[i - 1] + 1, frames[i] - 1);
            *count += int64_t(frames[i]) - frames[i - 1] - 1;
        }
    return runs;
}

std::string RunsText(const std::vector<std::pair<int, int>>& runs) {
    return Join(runs, ",", [](const std::pair<int, int>& r) {
        const auto [a, b] = r;
        // A run of two takes a comma, a longer one a dash: (3,3), (7,8), (10,12) gives
        // 3,7,8,10-12.
        return std::to_string(a) + (b > a ? (b == a + 1 ? "," : "-") + std::to_string(b) : "");
    });
}

}  // namespace dcli
