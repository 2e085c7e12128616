// Running another program by its argument vector (never through a shell),
// with its standard output and error captured.
#pragma once

#include <string>
#include <vector>

namespace dcli {

struct ProgramResult {
    int status = -1;  // the exit status; 128 + N when killed by signal N
    std::string out, err;
};

// Runs argv[0] (searched on PATH) with `argv` and waits for it. Throws
// Error naming the program when it cannot be started at all.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// An argument as a POSIX shell reads it back: in single quotes, or, when
// `only_when_needed`, as it is if it holds nothing a shell reads specially
// (a command line for people to read and paste).
std::string ShellQuote(const std::string& arg, bool only_when_needed = false);

}  // namespace dcli
