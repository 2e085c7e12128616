/*
 * Turns termination signals into ordinary code on one detached thread, where taking locks and
 * writing output is allowed. Each signal goes to the hook if one is set; otherwise the thread ends
 * the process.
 */
#include "cli/base/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/base/error.h"
#include "cli/base/files.h"

namespace dcli {
namespace {

std::mutex hook_mutex;
std::function<void(int)>& Hook() {
    static auto* hook = new std::function<void(int)>;  // read by the waiting thread until exit
    return *hook;
}

void WaitForSignals(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        {
            std::lock_guard<std::mutex> lock(hook_mutex);
            if (Hook()) {
                // hook_mutex is held during the call, so a hook must not call SetInterruptHook.
                Hook()(sig);
                continue;
            }
        }
        // Held until the end: no progress line comes after this one.
        ErrLock().lock();
        const int finished = AbandonPendingOutputs();
        std::fprintf(StdErr(), "\ndefocara: interrupted: %d frame%s finished\n", finished, finished == 1 ? "" : "s");
        std::fflush(StdErr());
        // Skips static destructors and atexit handlers, which could collide with threads still
        // working.
        _exit(128 + sig);
    }
}

}  // namespace

void InstallInterruptHandling() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Started after the mask is set: a new thread inherits it, and sigwait needs the signals
    // blocked.
    std::thread(WaitForSignals, set).detach();
}

void SetInterruptHook(std::function<void(int signal)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    Hook() = std::move(hook);
}

}  // namespace dcli
