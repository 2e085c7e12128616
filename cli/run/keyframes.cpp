#include "cli/run/keyframes.h"

#include <charconv>
#include <cmath>
#include <set>
#include <sstream>
#include <vector>

#include "cli/base/error.h"

namespace dcli {

// Empty pieces are kept: 1,,2 gives three pieces and an empty text gives one, so a stray separator
// fails in the parsers instead of vanishing.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool ToDouble(const std::string& s, double* v) {
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, *v);
    // p == end rejects trailing text such as 12x, and isfinite rejects inf and nan, which
    // from_chars accepts. *v may have been written even when this is false.
    return ec == std::errc() && p == end && !s.empty() && std::isfinite(*v);
}

bool ToInt(const std::string& s, int* v) {
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, *v);
    return ec == std::errc() && p == end && !s.empty();
}

std::string Show(double v) {
    std::ostringstream o;
    // The stream's default of six significant digits applies: 0.1234567 shows as 0.123457.
    o << v;
    return o.str();
}

kvhost::FrameTime TimeOfFrame(int frame) {
    // Frame 48 becomes 4800, which is two seconds. The product is 32-bit, so the frame must lie
    // within the limit CheckFrame tests.
    return kvhost::FrameTime{int32_t(frame) * kTimeStep, kTimeStep, kTimeScale};
}

double ValueAtFrame(const kvhost::ParamValue& v, int frame) { return v.At(double(TimeOfFrame(frame).time)); }

void CheckFrame(const std::string& option, int frame) {
    if (frame < -kMaxFrame || frame > kMaxFrame)
        throw UsageError(option, "frame " + std::to_string(frame) + " is beyond the host's time range (" +
                                     std::to_string(-kMaxFrame) + " to " + std::to_string(kMaxFrame) + ")");
}

kvhost::ParamValue ParseParamValue(const std::string& option, const std::string& text) {
    double constant = 0;
    // For 1:0 this fails at the colon, and the 1 it leaves in `constant` is not used.
    if (ToDouble(text, &constant)) return kvhost::ParamValue(constant);
    if (text.find(':') == std::string::npos)
        throw UsageError(option, "\"" + text + "\" is not a number");
    std::vector<std::pair<double, double>> keys;
    std::set<int> frames;
    for (const std::string& key : Split(text, ',')) {
        const std::vector<std::string> fv = Split(key, ':');
        int frame = 0;
        double value = 0;
        if (fv.size() != 2 || !ToInt(fv[0], &frame) || !ToDouble(fv[1], &value))
            throw UsageError(option, "\"" + key + "\" in \"" + text + "\" is not FRAME:VALUE");
        CheckFrame(option, frame);
        if (!frames.insert(frame).second)
            throw UsageError(option, "frame " + std::to_string(frame) + " has two keyframes in \"" + text + "\"");
        // 1:0,48:250.5 gives the keys (100, 0) and (4800, 250.5), passed on in the order typed.
        keys.emplace_back(double(TimeOfFrame(frame).time), value);
    }
    return kvhost::ParamValue::Keyframes(std::move(keys));
}

void CheckRange(const std::string& option, const kvhost::ParamValue& v, double lo, double hi) {
    // The bounds themselves are allowed; the first key outside them is the one reported.
    for (const auto& [time, value] : v.keys)
        if (value < lo || value > hi)
            throw UsageError(option, Show(value) + " is outside " + Show(lo) + " to " + Show(hi));
}

std::pair<double, double> ParsePair(const std::string& option, const std::string& text, bool integers) {
    const std::vector<std::string> xy = Split(text, ',');
    double x = 0, y = 0;
    int ix = 0, iy = 0;
    const bool ok = xy.size() == 2 && (integers ? ToInt(xy[0], &ix) && ToInt(xy[1], &iy)
                                                : ToDouble(xy[0], &x) && ToDouble(xy[1], &y));
    if (!ok)
        throw UsageError(option, "\"" + text + "\" is not " + (integers ? "two whole numbers" : "two numbers") +
                                     " X,Y");
    return integers ? std::pair<double, double>(ix, iy) : std::pair(x, y);
}

}  // namespace dcli
