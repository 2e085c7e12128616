// Preloaded into the command by the interrupt tests (LD_PRELOAD): stretches
// the moments a signal can land in, so that a race a run meets now and then
// is met every time: opening a temporary by its name, each write, and the
// exit after the interrupt's clean-up.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void Pause(long ms) {
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// The command's temporaries are ".defocara-HOST-PID-N.EXT".
bool Temporary(const char* path) { return path && std::strstr(path, ".defocara-") != nullptr; }

// Before a temporary is opened by its name: says so in the file that
// $DEFOCARA_TEST_OPENING names (for the test to strike then), and waits.
void Opening() {
    if (const char* mark = std::getenv("DEFOCARA_TEST_OPENING")) {
        if (std::FILE* f = std::fopen(mark, "w")) std::fclose(f);
    }
    Pause(150);
}

template <typename F>
F* Next(const char* symbol) {
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, symbol));
}
#define NEXT(name) Next<decltype(name)>(#name)

int OpenWith(const char* symbol, const char* path, int flags, va_list args) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    if (Temporary(path)) Opening();
    return Next<int(const char*, int, ...)>(symbol)(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenWith("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenWith("open64", path, flags, args);
    va_end(args);
    return fd;
}

FILE* fopen(const char* path, const char* mode) {
    if (Temporary(path)) Opening();
    return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (Temporary(path)) Opening();
    return NEXT(fopen64)(path, mode);
}

// A write takes long enough that a frame is still being written when the
// run ends.
ssize_t write(int fd, const void* data, size_t size) {
    if (fd > 2) Pause(10);
    return NEXT(write)(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    Pause(10);
    return NEXT(pwrite)(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    Pause(10);
    return NEXT(pwrite64)(fd, data, size, offset);
}

// The end of an interrupted run: long enough for every writer that was
// about to open a temporary to have done it, not for it to finish.
void _exit(int status) {
    Pause(200);
    NEXT(_exit)(status);
    __builtin_unreachable();
}

}  // extern "C"
