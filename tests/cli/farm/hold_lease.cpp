// Holds a write lease on FILE until killed: meanwhile every other process
// that opens FILE waits in open() (for the kernel's lease-break time, 45 s
// by default, at most), while stat() and the like answer at once. The farm
// test uses it to hold a render task in the middle of its chunk.
// Prints "held" once the lease is set; status 3 when the file system of
// FILE takes no leases.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    signal(SIGIO, SIG_IGN);  // the kernel's note that someone waits for the file
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        std::perror(argv[1]);
        return 3;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) pause();
}
