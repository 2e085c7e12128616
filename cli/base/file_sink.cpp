#include "cli/base/file_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/base/files.h"

namespace dcli {
namespace {

// Large writes in pieces the system takes whole (Linux moves at most about
// 2 GB a call).
constexpr size_t kLargestWrite = size_t(1) << 30;

}  // namespace

bool FileSink::Fail(int error_number) {
    if (!error_) error_ = error_number ? error_number : EIO;
    return false;
}

bool FileSink::WriteAt(uint64_t offset, const void* data, size_t size) {
    if (error_) return false;
    const auto* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t k = ::pwrite(fd_, p + done, std::min(size - done, kLargestWrite), off_t(offset + done));
        if (k < 0 && errno == EINTR) continue;
        // A write that takes nothing is a full disk by another name.
        if (k <= 0) return Fail(k < 0 ? errno : ENOSPC);
        done += size_t(k);
    }
    return true;
}

bool FileSink::Write(const void* data, size_t size) {
    if (!WriteAt(position_, data, size)) return false;
    position_ += size;
    return true;
}

bool FileSink::Seek(uint64_t position) {
    if (error_) return false;
    position_ = position;
    return true;
}

uint64_t FileSink::Size() {
    struct stat st{};
    if (error_) return 0;
    if (::fstat(fd_, &st) != 0) return Fail(errno), 0;
    return uint64_t(st.st_size);
}

std::string FileSink::ProcessPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string FileSink::Problem() const { return WriteProblem(error_ ? error_ : EIO); }

}  // namespace dcli
