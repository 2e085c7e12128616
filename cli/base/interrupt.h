// Ctrl-C, SIGTERM, SIGHUP and closed pipes. SIGINT, SIGTERM and SIGHUP are blocked in every
// thread from the start and waited for by one thread of ours: it removes
// the pending temporaries (cli/files.h), says how many frames were
// finished, and ends the process with 130 or 143, whatever the frames in
// flight are doing (129 for SIGHUP). SIGPIPE is ignored, so writing to a closed pipe is an
// ordinary write error that the command reports.
#pragma once

#include <spawn.h>

#include <functional>

namespace dcli {

// Call first in main, before any thread starts.
void InstallInterruptHandling();

// Replaces what an interrupt does (a server stops serving instead): the
// hook runs on the waiting thread; the process then ends normally through
// main. An empty hook restores the default.
void SetInterruptHook(std::function<void(int signal)> hook);

// For a child started with posix_spawn: the same, set in its attributes
// (initialised by the caller).
void SetChildSignalDefaults(posix_spawnattr_t* attr);

// In a child process between fork and exec: the signals as a program
// expects them (unblocked, default actions). Async-signal-safe.
void ResetSignalsForChild();

}  // namespace dcli
