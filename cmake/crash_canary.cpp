// Crashes on purpose: a write through a null pointer. Its test expects a
// failure, so a runner that reports crashes as passes fails the run.
#include <cstdio>

int main() {
    std::puts("crashing on purpose");
    std::fflush(stdout);
    volatile int* p = nullptr;
    *p = 1;
    return 0;
}
