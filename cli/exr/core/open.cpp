/*
 * Feeds the core from a file descriptor through callbacks of our own. StartRead opens the file and
 * hangs a heap-held Source on the context; the callbacks reach the descriptor through it, and
 * Destroy closes and frees it. The Source takes the context's user-data slot, so the caller's
 * pointer is kept inside it for CoreUserData.
 */
#include "cli/exr/core/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace dcli::exr {
namespace {

struct Source {
    int fd = -1;
    void* user = nullptr;  // the caller's
};

// The byte of the version field that holds the flags "deep data" (0x08 of
// it, bit 11 of the field) and "multi-part" (0x10, bit 12).
constexpr uint64_t kFlagsByte = 5;
constexpr uint8_t kDeepFlag = 0x08, kMultiPartFlag = 0x10;

int64_t Read(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
             exr_stream_error_func_ptr_t) {
    const Source& s = *static_cast<const Source*>(user);
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t got = 0;
    // pread may give less than asked or be interrupted, so this goes on until the request is full
    // or the file ends, when the count comes back short.
    while (got < size) {
        const ssize_t n = ::pread(s.fd, bytes + got, size_t(size - got), off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += uint64_t(n);
    }
    // The flags byte can fall anywhere in a read: 4 bytes from offset 4 have it at bytes[1]. A
    // value of 0x18 becomes 0x10, while a single-part deep file keeps its 0x08.
    if (offset <= kFlagsByte && offset + got > kFlagsByte) {
        uint8_t& flags = bytes[kFlagsByte - offset];
        if ((flags & kMultiPartFlag) && (flags & kDeepFlag)) flags = uint8_t(flags & ~kDeepFlag);
    }
    return int64_t(got);
}

int64_t Size(exr_const_context_t, void* user) {
    struct stat st {};
    return ::fstat(static_cast<const Source*>(user)->fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

void Destroy(exr_const_context_t, void* user, int) {
    auto* s = static_cast<Source*>(user);
    if (s->fd >= 0) ::close(s->fd);
    delete s;
}

}  // namespace

exr_result_t StartRead(exr_context_t* ctxt, const std::string& path, exr_context_initializer_t init) {
    auto* s = new (std::nothrow) Source;
    if (!s) return EXR_ERR_OUT_OF_MEMORY;
    s->user = init.user_data;
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) {
        delete s;
        return EXR_ERR_FILE_ACCESS;
    }
    init.user_data = s;
    init.read_fn = &Read;
    init.size_fn = &Size;
    init.destroy_fn = &Destroy;  // called also when the start fails
    return exr_start_read(ctxt, path.c_str(), &init);
}

// Only for a context begun by StartRead, as the cast to Source is unchecked.
void* CoreUserData(exr_const_context_t ctxt) {
    void* user = nullptr;
    if (exr_get_user_data(ctxt, &user) != EXR_ERR_SUCCESS || !user) return nullptr;
    return static_cast<Source*>(user)->user;
}

}  // namespace dcli::exr
