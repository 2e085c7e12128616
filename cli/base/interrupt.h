// Ctrl-C, SIGTERM, SIGHUP and closed pipes. SIGINT, SIGTERM and SIGHUP are
// blocked in every thread from the start and waited for by one thread of
// ours: it removes the pending temporaries (cli/base/files.h), says how many
// frames were finished, and ends the process with 130, 143 or 129, whatever
// the frames in flight are doing. SIGPIPE is ignored, so writing to a closed
// pipe is an ordinary write error that the command reports. A program the
// command starts (cli/base/spawn.h) gets all four back at their defaults.
#pragma once

#include <functional>

namespace dcli {

// Call first in main, before any thread starts.
void InstallInterruptHandling();

// Replaces what an interrupt does (a server stops serving instead): the
// hook runs on the waiting thread; the process then ends normally through
// main. An empty hook restores the default.
void SetInterruptHook(std::function<void(int signal)> hook);

}  // namespace dcli
