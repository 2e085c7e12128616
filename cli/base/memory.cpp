/*
 * Keeps one process-wide ceiling on the memory frames may take, and converts sizes between text
 * and byte counts. The ceiling is an atomic that its first use fills from the machine's pages and
 * the control group's limit; SetMemoryLimit replaces it. FrameFootprint estimates what a frame
 * needs, and CheckMemory compares such an estimate with the ceiling and throws when it is larger.
 */
#include "cli/base/memory.h"

#include <unistd.h>

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator
// serves every allocation and glibc's own is never set up: its trim then
// walks arenas nobody made (a crash now and then on a worker's thread).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DEFOCARA_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DEFOCARA_OWN_ALLOCATOR 0
#endif
#endif
#ifndef DEFOCARA_OWN_ALLOCATOR
#define DEFOCARA_OWN_ALLOCATOR 1
#endif

#if defined(__GLIBC__) && DEFOCARA_OWN_ALLOCATOR
#include <malloc.h>
#endif

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "cli/base/cgroup.h"
#include "cli/base/error.h"

namespace dcli {
namespace {

uint64_t ThisMachine() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 when it cannot tell; 8 GB is assumed then, which makes the default limit
    // 4 GB unless a control group lowers it.
    if (pages <= 0 || size <= 0) return uint64_t(8) << 30;
    return uint64_t(pages) * uint64_t(size);
}

std::atomic<uint64_t>& Limit() {
    // Set up on first use, which C++ makes safe when several threads arrive at once.
    static std::atomic<uint64_t> limit{DefaultMemoryLimit(ThisMachine(), CgroupMemoryLimit())};
    return limit;
}

}  // namespace

void ReturnFreeMemory() {
#if defined(__GLIBC__) && DEFOCARA_OWN_ALLOCATOR
    malloc_trim(0);
#endif
}

uint64_t DefaultMemoryLimit(uint64_t machine, uint64_t cgroup) {
    // A 64 GB machine with a 16 GB group gets 12 GB, the smaller of 32 and 12. Dividing before
    // multiplying keeps a huge group limit from overflowing.
    const uint64_t shared = machine / 2, own = cgroup / 4 * 3;
    return cgroup != 0 && own < shared ? own : shared;
}

uint64_t MemoryLimit() { return Limit().load(std::memory_order_relaxed); }
void SetMemoryLimit(uint64_t bytes) { Limit().store(bytes, std::memory_order_relaxed); }

uint64_t ParseMemorySize(const std::string& option, const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    // from_chars ignores the locale and stops at the first character that is not part of the
    // number: "1.5GB" leaves 1.5 in v and "GB" for the unit.
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    std::string unit(p, end);
    for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (ec == std::errc() && p == end && std::isfinite(v) && v > 0)
        throw UsageError(option, "\"" + text + "\" needs a unit, such as " + text + "M or " + text +
                                     "G (K, M, G and T count by 1024, as Slurm's --mem does; B is bytes)");
    double scale = 0;
    if (unit == "B") scale = 1;
    else if (unit == "K" || unit == "KB") scale = 1024.0;
    else if (unit == "M" || unit == "MB") scale = 1024.0 * 1024;
    else if (unit == "G" || unit == "GB") scale = 1024.0 * 1024 * 1024;
    else if (unit == "T" || unit == "TB") scale = 1024.0 * 1024 * 1024 * 1024;
    const double bytes = v * scale;
    // The range is checked before the cast, since converting a double that uint64_t cannot hold is
    // undefined. "0.5B" fails here as less than one byte.
    if (ec != std::errc() || p == text.data() || scale == 0 || !std::isfinite(bytes) || bytes < 1 || bytes > 1e18)
        throw UsageError(option, "\"" + text + "\" is not a size such as 512M or 8G");
    return uint64_t(bytes);
}

std::string SizeArgument(uint64_t bytes) {
    // Divides only while nothing is lost: 1610612736 stops at 1536 after two steps and gives
    // "1536M". Zero stays "0B".
    const char* units = "BKMGT";
    int u = 0;
    while (u < 4 && bytes != 0 && bytes % 1024 == 0) bytes /= 1024, ++u;
    return std::to_string(bytes) + units[u];
}

std::string ShowBytes(uint64_t bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double v = double(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, ++u;
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return text;
}

uint64_t FrameFootprint(int64_t width, int64_t height, uint64_t file_bytes_per_pixel, int bits) {
    if (width <= 0 || height <= 0) return 0;
    // Worked out in double so that huge dimensions cannot wrap round. A 1920x1080 float frame at 8
    // file bytes per pixel takes 16 + 37.3 + 8 bytes a pixel, about 121 MB.
    const double pixels = double(width) * double(height);
    const double image = bits == 8 ? 4 : 16;  // the host's ARGB pixel
    // decoded and encoded copies of the file, input, output and pyramid
    // (a third of the input), depth and its checked-out block
    const double per_pixel = 2.0 * double(file_bytes_per_pixel) + image * (2.0 + 1.0 / 3.0) + 8.0;
    const double total = pixels * per_pixel;
    // Saturates just below 2^64, where the cast would stop being defined.
    return total >= 1.8e19 ? UINT64_MAX : uint64_t(total);
}

void CheckMemory(const std::string& path, uint64_t bytes) {
    if (bytes <= MemoryLimit()) return;
    throw Error(path, "needs about " + ShowBytes(bytes) + " of memory, more than the " + ShowBytes(MemoryLimit()) +
                          " allowed (--max-memory)");
}

}  // namespace dcli
