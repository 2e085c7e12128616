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

// The length of the UTF-8 sequence at `s[i]` and its code point; 0 when
// the bytes there are no sequence (a lone continuation byte, an overlong
// form, a surrogate, beyond U+10FFFF, cut short).
inline size_t Utf8Sequence(const std::string& s, size_t i, char32_t& code) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t min = 0;
    if (c < 0x80) return code = c, 1;
    if (c >= 0xc2 && c <= 0xdf) n = 2, code = c & 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef) n = 3, code = c & 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, code = c & 0x07, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return 0;
        code = (code << 6) | (d & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
}

// A name as it can stand in a one-line message: as it is, or quoted with
// C escapes when it holds what a terminal would act on or cannot show: a
// control character, 7-bit (a newline must not make the message two lines)
// or 8-bit (0x9b starts a terminal's command as ESC [ does), encoded in
// UTF-8 (U+0080..U+009F, as \u0085) or raw, and any byte that is not UTF-8
// (as \xff). Other UTF-8 text stays as it is.
inline std::string Shown(const std::string& name) {
    const auto escaped = [](char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
    bool plain = true;
    for (size_t i = 0, n; plain && i < name.size(); i += n) {
        char32_t code = 0;
        n = Utf8Sequence(name, i, code);
        plain = n != 0 && !escaped(code);
    }
    if (plain) return name;
    const char* hex = "0123456789abcdef";
    std::string q = "\"";
    for (size_t i = 0, n; i < name.size(); i += n) {
        char32_t code = 0;
        n = Utf8Sequence(name, i, code);
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (n == 0) {
            n = 1;
            q += "\\x";
            q += hex[c >> 4];
            q += hex[c & 15];
        } else if (c == '"' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\t') {
            q += "\\t";
        } else if (code < 0x80 && escaped(code)) {
            q += "\\x";
            q += hex[c >> 4];
            q += hex[c & 15];
        } else if (escaped(code)) {
            q += "\\u00";
            q += hex[code >> 4];
            q += hex[code & 15];
        } else {
            q.append(name, i, n);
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
