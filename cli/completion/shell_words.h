// For the scripts' writers: every name, value and help text from the tables
// goes into a script as data, in single quotes (dcli::ShellQuote, the
// command's one shell quoting), never as code.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "cli/base/shell_quote.h"

namespace dcli::completion {

// The name of a shell function: letters, digits and _ only.
inline std::string FunctionName(std::string_view text) {
    std::string out;
    for (char ch : text) out += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
    return out;
}

}  // namespace dcli::completion
