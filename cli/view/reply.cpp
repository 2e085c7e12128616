/*
 * Small helpers that write JSON errors, format numbers and header text, and parse whole-number
 * query parameters.
 */
#include "cli/view/reply.h"

#include <httplib.h>

#include <charconv>

namespace dcli {

void Fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

std::string Number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string HeaderSafe(const std::string& s) {
    std::string out;
    // Dropping control characters removes line breaks, which would end the header early; bytes
    // outside ASCII go too, and the 500 limit counts what is kept.
    for (char c : s)
        if (c >= 0x20 && c < 0x7f) out += c;
    return out.substr(0, 500);
}

int IntParam(const httplib::Request& req, const std::string& name, int fallback) {
    if (!req.has_param(name.c_str())) return fallback;
    const std::string text = req.get_param_value(name.c_str());
    int v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must parse: "12px" leaves a rest, and a number too large for int sets ec. A
    // parameter present but empty is an error, not the fallback.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
        throw UsageError(name, "\"" + text.substr(0, 40) + "\" is not a whole number");
    return v;
}

}  // namespace dcli
