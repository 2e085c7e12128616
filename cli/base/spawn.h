// Starting another program: the one way the command does it. An argument
// vector, never a shell; standard input from /dev/null; no descriptor of
// ours but the pipes asked for; and the signals as programs expect them
// (unblocked, SIGPIPE, SIGINT, SIGTERM and SIGHUP at their default actions:
// the command blocks the last three in its threads and ignores SIGPIPE,
// cli/base/interrupt.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dcli {

// Where a child's standard output and error go.
enum class ChildOutput {
    kCaptured,  // each to a pipe of its own: Child::out and Child::err
    kOnePipe,   // both to one pipe: Child::out
    kInherited, // to ours
};

struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;  // our ends of the pipes (-1: none), for the caller to read and close
};

// Starts argv[0] with `argv`: found on PATH when it holds no slash, else the
// path itself. Throws Error naming argv[0] when it cannot be started.
Child StartProgram(const std::vector<std::string>& argv, ChildOutput output);

// How a child ended.
struct ChildEnd {
    int status = -1;  // the exit status; 128 + N when killed by signal N
    int signal = 0;   // N, or 0 when it exited
};
// Waits for the child to end (a child is waited for exactly once).
ChildEnd WaitForChild(pid_t pid);

struct ProgramResult {
    int status = -1;  // the exit status; 128 + N when killed by signal N
    std::string out, err;
};

// Runs argv[0] with `argv` (as StartProgram) to its end, its standard output
// and error captured. Throws Error naming the program when it cannot be
// started at all.
ProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace dcli
