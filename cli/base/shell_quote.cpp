/*
 * Builds one shell word in single quotes, where only the quote itself needs care.
 */
#include "cli/base/shell_quote.h"

namespace dcli {

std::string ShellQuote(const std::string& arg, bool only_when_needed) {
    // An empty argument is quoted too, or it would vanish.
    const bool plain = only_when_needed && !arg.empty() &&
                       arg.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789_./:,=@%+-") == std::string::npos;
    if (plain) return arg;
    std::string q = "'";
    // Closes, escapes and reopens the quotes: it's becomes 'it'\''s'.
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace dcli
