// The one way the command's writers put bytes into a file: through the
// descriptor of the temporary an output is made in (never by its name, so
// that a temporary the interrupt's clean-up removed stays removed: a writer
// that opened it again by name would make it anew, and the process could
// end with it half written). Every write is checked: an interrupted write is
// retried, the first failure's errno is kept and every later write refused,
// and the failure reads in WriteProblem's words whichever codec met it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dcli {

class FileSink {
public:
    // Writes into `fd`, which the caller keeps open and closes.
    explicit FileSink(int fd) : fd_(fd) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // At the sink's position, which moves on; false once anything failed.
    bool Write(const void* data, size_t size);
    // At `offset`, the position left as it is.
    bool WriteAt(uint64_t offset, const void* data, size_t size);
    bool Seek(uint64_t position);
    uint64_t position() const { return position_; }
    // The file's size now; 0 after a failure.
    uint64_t Size();

    int fd() const { return fd_; }
    // A name the file can be opened by for a library that takes only names:
    // it reaches this descriptor's file, also once its folder entry is gone.
    std::string ProcessPath() const;

    // The first errno met (0: none), and its words ("the disk is full").
    int error() const { return error_; }
    std::string Problem() const;
    // Keeps `error_number` unless an earlier failure is kept; false.
    bool Fail(int error_number);

private:
    int fd_;
    int error_ = 0;
    uint64_t position_ = 0;
};

}  // namespace dcli
