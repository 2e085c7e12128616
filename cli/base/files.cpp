#include "cli/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "cli/base/error.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// Temporaries are ".defocara-HOST-PID-N.EXT": short whatever the output's
// name (a 255-byte name must still work), with the output's extension for
// libraries that choose a format by name, and the machine and process that
// wrote them. A run only ever removes what its own machine left (a farm's
// nodes may share the folder, and a lock need not reach across a network
// file system), and of that only what no writer holds locked: the PID in the
// name is never trusted to tell (another PID namespace, a container, may
// have a process of that number, or the same writer under another).
constexpr const char* kTempPrefix = ".defocara-";
// A temporary is locked a moment after it is made: one younger than this
// is never judged.
constexpr int kYoungSeconds = 30;

std::string HostTag() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    uint32_t h = 2166136261u;  // FNV-1a: a short, stable tag for the name
    for (const char* p = name; *p; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", h);
    return tag;
}

const std::string& OwnHostTag() {
    static const std::string tag = HostTag();
    return tag;
}

struct Registry {
    std::mutex mutex;
    std::set<PendingOutput*> pending;  // temporaries not yet renamed or removed
    bool abandoned = false;
    int committed = 0;
};

Registry& Pending() {
    static Registry* r = new Registry;  // outlives every thread at exit
    return *r;
}

std::atomic<unsigned> temp_counter{0};

std::string Folder(const fs::path& p) { return p.has_parent_path() ? p.parent_path().string() : "."; }

// The folder an output goes into is there and is a folder.
void CheckFolderOf(const std::string& output) {
    const std::string dir = Folder(fs::path(output));
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    if (fs::is_directory(st)) return;
    if (fs::exists(st)) throw Error(output, Shown(dir) + " is not a folder");
    // A file on the way makes every name below it "not a folder" too.
    throw Error(output, "folder " + Shown(dir) + (ec == std::errc::not_a_directory ? " is under a file, not a folder" : " does not exist"));
}

}  // namespace

void CheckInputFile(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw Error(path, "no such file");
        throw Error(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw Error(path, "is a folder, not an image");
    if (!S_ISREG(st.st_mode)) throw Error(path, "is not a regular file (a device or a pipe is never read)");
    if (access(path.c_str(), R_OK) != 0) throw Error(path, std::string("cannot be read: ") + std::strerror(errno));
}

std::pair<dev_t, ino_t> FileIdentity(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

std::string WriteProblem(int error_number) {
    switch (error_number) {
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "the disk quota is used up";
    case EROFS: return "the disk is read-only";
    case EACCES:
    case EPERM: return "no permission to write there";
    case EPIPE: return "the reader of the output went away";
    case ENAMETOOLONG: return "the name is too long";
    default: return std::string("writing failed: ") + std::strerror(error_number);
    }
}

void CheckOutputFile(const std::string& path) {
    if (path.empty()) throw Error("\"\"", "an empty output name");
    if (!fs::path(path).has_filename()) throw Error(path, "names a folder, not a file");
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw Error(path, S_ISDIR(st.st_mode) ? "is a folder"
                                              : "exists and is not a regular file (a device or a pipe is "
                                                "never replaced)");
}

PendingOutput::PendingOutput(std::string final_path) : final_(std::move(final_path)) {
    CheckOutputFile(final_);
    const fs::path target(final_);
    std::string ext = target.extension().string();
    if (ext.size() > 16) ext.clear();
    final_name_ = target.filename().string();
    temp_name_ = kTempPrefix + OwnHostTag() + "-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter++) + ext;
    const std::string folder = Folder(target);
    temp_ = (fs::path(folder) / temp_name_).string();
    folder_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        const int e = errno;
        CheckFolderOf(final_);
        throw Error(final_, "folder " + Shown(folder) + " cannot be opened: " + std::strerror(e));
    }
    Registry& r = Pending();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.pending.insert(this);
}

void PendingOutput::Remove() {
    if (lock_ >= 0) unlinkat(folder_, temp_name_.c_str(), 0);
}

PendingOutput::~PendingOutput() {
    {
        Registry& r = Pending();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!committed_) Remove();
        r.pending.erase(this);
    }
    if (lock_ >= 0) close(lock_);
    close(folder_);
}

int PendingOutput::Create() {
    Registry& r = Pending();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.abandoned) throw Error(final_, "interrupted");
    const int fd = openat(folder_, temp_name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(final_, WriteProblem(errno));
    // Held until the temporary is renamed or removed: a later run's sweep
    // leaves a locked temporary alone.
    if (lock_ < 0) {
        lock_ = dup(fd);
        if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            close(fd);
            throw Error(final_, WriteProblem(e));
        }
    }
    return fd;
}

void PendingOutput::Commit() {
    // The data must be on the disk before the name points at it: a crash or
    // a full disk found at sync then leaves the old output, never a torn one.
    Registry& r = Pending();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.abandoned) throw Error(final_, "interrupted");
    }
    const int synced = lock_ >= 0 && fsync(lock_) == 0 ? 0 : lock_ < 0 ? ENOENT : errno;
    if (synced) throw Error(final_, WriteProblem(synced));
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.abandoned) throw Error(final_, "interrupted");
        if (renameat(folder_, temp_name_.c_str(), folder_, final_name_.c_str()) != 0)
            throw Error(final_, "cannot put the finished file in place: " + WriteProblem(errno));
        ++r.committed;
        committed_ = true;
    }
    // The rename itself reaches the disk with the folder's own sync.
    fsync(folder_);
}

int RemoveStaleTemporaries(const std::string& folder) {
    const std::string head = std::string(kTempPrefix) + OwnHostTag() + "-";
    DIR* d = opendir(folder.c_str());
    if (!d) return 0;
    const int dir = dirfd(d);
    const time_t now = time(nullptr);
    int removed = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(head, 0) != 0) continue;
        // Opened for writing: over NFS a lock needs it.
        const int fd = openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{}, now_st{};
        // Locked: its writer lives. Unlocked and old: its writer is gone.
        const bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kYoungSeconds &&
                           flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Still the file judged (not renamed away and replaced meanwhile).
        if (stale && fstatat(dir, name.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) == 0 && now_st.st_ino == st.st_ino &&
            now_st.st_dev == st.st_dev && unlinkat(dir, name.c_str(), 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(d);
    return removed;
}

int OutputsCommitted() {
    Registry& r = Pending();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.committed;
}

int AbandonPendingOutputs() {
    Registry& r = Pending();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.abandoned = true;
    for (PendingOutput* p : r.pending) p->Remove();
    return r.committed;
}

void WriteThroughTemporary(const std::string& path, const std::function<void(FileSink& sink)>& write) {
    CheckFolderOf(path);
    PendingOutput pending(path);
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) close(fd);
        }
    } file{pending.Create()};
    FileSink sink(file.fd);
    write(sink);
    // A writer reports its own failures; one it did not see is said here.
    if (sink.error()) throw Error(path, sink.Problem());
    const int closed = close(file.fd);
    file.fd = -1;
    if (closed != 0) throw Error(path, WriteProblem(errno));
    pending.Commit();
}

std::string FolderOf(const std::string& path) {
    const fs::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

void CheckFolderWritable(const std::string& output) {
    CheckFolderOf(output);
    const std::string dir = FolderOf(output);
    if (access(dir.c_str(), W_OK) != 0) throw Error(output, "folder " + Shown(dir) + " cannot be written");
}

std::string CanonicalPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

}  // namespace dcli
