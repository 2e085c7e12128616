// Arguments written for a POSIX shell to read back: the batch scripts the
// farm writes and the command line the viewer hands out.
#pragma once

#include <string>

namespace dcli {

// An argument as a POSIX shell reads it back: in single quotes, or, when
// `only_when_needed`, as it is if it holds nothing a shell reads specially
// (a command line for people to read and paste).
std::string ShellQuote(const std::string& arg, bool only_when_needed = false);

}  // namespace dcli
