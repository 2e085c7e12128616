/*
 * Starts a child with posix_spawnp, wiring its streams and signals through two small owners of
 * spawn settings, and collects its output and end. StartProgram makes the pipes, spawns, and keeps
 * just the read ends, which pass to the caller in Child. RunProgram chains the steps: start, drain
 * both pipes, then wait.
 */
#include "cli/base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/base/error.h"

extern char** environ;

namespace dcli {
namespace {

// A pipe whose ends close on exec; the child's copies are made by the
// spawn's own file actions.
struct Pipe {
    // -1 means no descriptor, so closing twice is harmless. There is no destructor: each path has
    // to close or hand over the ends itself.
    int read = -1, write = -1;
    void CloseWrite() {
        if (write >= 0) close(write), write = -1;
    }
    void Close() {
        CloseWrite();
        if (read >= 0) close(read), read = -1;
    }
};

Pipe MakePipe(const std::string& program) {
    int fds[2];
    // The flag is set as the pipe is made, so a program started from another thread in between
    // cannot inherit the ends.
    if (pipe2(fds, O_CLOEXEC) != 0) throw Error(program, std::string("cannot start: ") + std::strerror(errno));
    return {fds[0], fds[1]};
}

// What the child is handed: /dev/null to read, the pipes' write ends as its
// output, and nothing else of ours (the viewer's sockets, the frames' files).
struct Actions {
    posix_spawn_file_actions_t actions;
    Actions(const Pipe& out, const Pipe& err) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (out.write >= 0) posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
        if (err.write >= 0) posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
        // Comes last: the actions run in order, and closing earlier would take away the pipe ends
        // before they are copied. The copies made by dup2 do not carry close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    ~Actions() { posix_spawn_file_actions_destroy(&actions); }
};

// The signals as programs expect them: the command blocks SIGINT, SIGTERM
// and SIGHUP in its own threads and ignores SIGPIPE.
struct Attributes {
    posix_spawnattr_t attr;
    Attributes() {
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
        // Blocked and ignored signals both survive an exec, so the mask and the actions are each
        // reset.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Without these flags the mask and the defaults set above are ignored.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~Attributes() { posix_spawnattr_destroy(&attr); }
};

// Reads both pipes to their ends.
void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
    // Both are watched at once, because a child blocked on one full pipe would never finish the
    // other.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still buffered, so it leads to a read; only a read of
            // 0 bytes means the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Something is left open here only when poll itself failed.
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
}

}  // namespace

Child StartProgram(const std::vector<std::string>& argv, ChildOutput output) {
    const std::string& program = argv.at(0);
    Pipe out, err;
    if (output != ChildOutput::kInherited) out = MakePipe(program);
    if (output == ChildOutput::kCaptured) {
        try {
            err = MakePipe(program);
        } catch (...) {
            out.Close();
            throw;
        }
    }
    // One pipe takes both: the child's standard error is its output's copy.
    const Pipe& err_target = output == ChildOutput::kOnePipe ? out : err;

    std::vector<char*> args;
    // The cast only satisfies the signature; the pointers stay valid because argv outlives the
    // call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child child;
    int spawned = 0;
    {
        const Actions actions(out, err_target);
        const Attributes attributes;
        spawned = posix_spawnp(&child.pid, program.c_str(), &actions.actions, &attributes.attr, args.data(), environ);
    }
    // Our copies of the write ends must go, or the reader would never see the end of the output.
    out.CloseWrite();
    err.CloseWrite();
    if (spawned != 0) {
        out.Close();
        err.Close();
        const bool searched = program.find('/') == std::string::npos;
        // posix_spawnp returns its error number instead of setting errno.
        throw Error(program, spawned == ENOENT && searched ? "not found on PATH"
                                                           : std::string("cannot start: ") + std::strerror(spawned));
    }
    child.out = out.read;
    child.err = err.read;
    return child;
}

ChildEnd WaitForChild(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ChildEnd end;
    if (WIFSIGNALED(raw)) {
        end.signal = WTERMSIG(raw);
        // A child killed by SIGKILL, signal 9, gives 137.
        end.status = 128 + end.signal;
    } else if (WIFEXITED(raw)) {
        end.status = WEXITSTATUS(raw);
    }
    return end;
}

ProgramResult RunProgram(const std::vector<std::string>& argv) {
    const Child child = StartProgram(argv, ChildOutput::kCaptured);
    ProgramResult r;
    // Drained before waiting: a child stuck writing to a full pipe would never exit.
    ReadBoth(child.out, child.err, r.out, r.err);
    r.status = WaitForChild(child.pid).status;
    return r;
}

}  // namespace dcli
