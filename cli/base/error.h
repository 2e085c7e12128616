// The one way the command fails: a line for the user and an exit status.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace dcli {

// Exit statuses: 1 for a problem met while working, 2 for a command line
// that does not make sense (the argument parser uses 2 as well).
constexpr int kRuntimeFailure = 1;
constexpr int kUsageFailure = 2;

// A name as it can stand in a one-line message: as it is, or quoted with
// C escapes when it holds a control character (a newline in a file name
// must not make the message two lines).
inline std::string Shown(const std::string& name) {
    bool plain = true;
    for (const unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
    if (plain) return name;
    std::string q = "\"";
    for (const unsigned char c : name) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\t') {
            q += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            const char* hex = "0123456789abcdef";
            q += "\\x";
            q += hex[c >> 4];
            q += hex[c & 15];
        } else {
            q += char(c);
        }
    }
    return q + "\"";
}

// Text from outside (a library's reason, a name read from a file) as it can
// stand inside a one-line message: control characters as C escapes.
inline std::string OneLine(const std::string& text) {
    const std::string shown = Shown(text);
    return shown == text ? text : shown.substr(1, shown.size() - 2);
}

class Error : public std::runtime_error {
public:
    // The problem may hold names from files and arguments (a layer, a
    // channel, a library's reason): it is made one line as well.
    Error(const std::string& subject, const std::string& problem, int status = kRuntimeFailure)
        : std::runtime_error(subject.empty() ? OneLine(problem) : Shown(subject) + ": " + OneLine(problem)),
          status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Runs `work`; a failure that is not already an Error (memory running out,
// a library's own exception) becomes one naming `subject`.
template <class Work>
void NamingFailures(const std::string& subject, Work&& work) {
    try {
        work();
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(subject, "not enough memory");
    } catch (const std::exception& e) {
        throw Error(subject, e.what());
    }
}

// A library's error text without the path it already starts with.
inline std::string WithoutSubject(const std::string& text, const std::string& subject) {
    const std::string head = subject + ": ";
    return text.rfind(head, 0) == 0 ? text.substr(head.size()) : text;
}

inline Error UsageError(const std::string& subject, const std::string& problem) {
    return Error(subject, problem, kUsageFailure);
}

// Where the command's own messages go. Libraries report their complaints
// through their own error interfaces, which the command puts in its words;
// nothing of the process's standard error is redirected.
inline std::FILE* StdErr() { return stderr; }

// Held while a line of progress or an interrupt's last line is written, so
// that the line saying a run was interrupted is the last one.
inline std::mutex& ErrLock() {
    static std::mutex* m = new std::mutex;  // outlives the threads at exit
    return *m;
}

}  // namespace dcli
