// The viewer's answers: JSON errors, header values and numbers as text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "cli/base/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace dcli {

// An error answer: `status` with {"error": message}.
void Fail(httplib::Response& res, int status, const std::string& message);

// Runs a handler; a bad request becomes a 4xx with its reason, anything
// else a 500, and the server goes on.
template <typename F>
void Guard(httplib::Response& res, F&& f) {
    try {
        f();
    } catch (const nlohmann::json::exception& e) {
        Fail(res, 400, std::string("bad request: ") + e.what());
    } catch (const Error& e) {
        Fail(res, e.status() == kUsageFailure ? 400 : 500, e.what());
    } catch (const std::exception& e) {
        Fail(res, 500, e.what());
    }
}

// The shortest text that reads back as `v`.
std::string Number(double v);

// A header value from text the effect or a library wrote: printable only.
std::string HeaderSafe(const std::string& s);

// The query parameter `name` as a whole number, `fallback` when absent;
// a usage Error when it is something else.
int IntParam(const httplib::Request& req, const std::string& name, int fallback);

}  // namespace dcli
