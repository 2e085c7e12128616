// The one way the command fails: a line for the user and an exit status.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace dcli {

// Exit statuses: 1 for a problem met while working, 2 for a command line
// that does not make sense (the argument parser uses 2 as well).
constexpr int kRuntimeFailure = 1;
constexpr int kUsageFailure = 2;

class Error : public std::runtime_error {
public:
    Error(const std::string& subject, const std::string& problem, int status = kRuntimeFailure)
        : std::runtime_error(subject.empty() ? problem : subject + ": " + problem), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A library's error text without the path it already starts with.
inline std::string WithoutSubject(const std::string& text, const std::string& subject) {
    const std::string head = subject + ": ";
    return text.rfind(head, 0) == 0 ? text.substr(head.size()) : text;
}

inline Error UsageError(const std::string& subject, const std::string& problem) {
    return Error(subject, problem, kUsageFailure);
}

// Where the command's own messages go: the standard error the command was
// started with, kept apart from the descriptor image libraries write their
// chatter to (which is quieted while they read, see image_io.cpp).
inline std::FILE* Err() {
    static std::FILE* const f = [] {
        const int fd = dup(STDERR_FILENO);
        std::FILE* s = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (s) std::setvbuf(s, nullptr, _IOLBF, 0);
        return s ? s : stderr;
    }();
    return f;
}

}  // namespace dcli
