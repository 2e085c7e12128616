#include "cli/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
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
// wrote them, so a run only ever removes what a dead process of its own
// machine left (a farm's nodes may share the folder).
constexpr const char* kTempPrefix = ".defocara-";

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
    std::set<std::string> pending;  // temporaries not yet renamed or removed
    bool abandoned = false;
    int committed = 0;
};

Registry& Pending() {
    static Registry* r = new Registry;  // outlives every thread at exit
    return *r;
}

std::atomic<unsigned> temp_counter{0};

std::string Folder(const fs::path& p) { return p.has_parent_path() ? p.parent_path().string() : "."; }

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
    const fs::path temp = fs::path(Folder(target)) /
                          (kTempPrefix + OwnHostTag() + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(temp_counter++) + ext);
    temp_ = temp.string();
    Registry& r = Pending();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.pending.insert(temp_);
}

PendingOutput::~PendingOutput() {
    if (committed_) return;
    Registry& r = Pending();
    std::lock_guard<std::mutex> lock(r.mutex);
    unlink(temp_.c_str());
    r.pending.erase(temp_);
}

int PendingOutput::Create() {
    Registry& r = Pending();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.abandoned) throw Error(final_, "interrupted");
    const int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(final_, WriteProblem(errno));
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
    const int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(final_, WriteProblem(errno));
    const int synced = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    if (synced) throw Error(final_, WriteProblem(synced));
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.abandoned) throw Error(final_, "interrupted");
        if (rename(temp_.c_str(), final_.c_str()) != 0)
            throw Error(final_, "cannot put the finished file in place: " + WriteProblem(errno));
        r.pending.erase(temp_);
        ++r.committed;
        committed_ = true;
    }
    // The rename itself reaches the disk with the folder's own sync.
    const int dir = open(Folder(fs::path(final_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

int RemoveStaleTemporaries(const std::string& folder) {
    const std::string head = std::string(kTempPrefix) + OwnHostTag() + "-";
    DIR* d = opendir(folder.c_str());
    if (!d) return 0;
    int removed = 0;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(head, 0) != 0) continue;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(name.c_str() + head.size(), &end, 10);
        if (errno || !end || *end != '-' || pid <= 0 || pid > INT_MAX || pid == getpid()) continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        if (unlinkat(dirfd(d), name.c_str(), 0) == 0) ++removed;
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
    for (const std::string& t : r.pending) unlink(t.c_str());
    r.pending.clear();
    return r.committed;
}

void WriteThroughTemporary(const std::string& path, const std::function<void(const std::string& temp)>& write) {
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(path, "folder " + dir.string() + " does not exist");
    PendingOutput pending(path);
    close(pending.Create());  // writers open the temporary by its name
    write(pending.temp_path());
    pending.Commit();
}

std::string FolderOf(const std::string& path) {
    const fs::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

void CheckFolderWritable(const std::string& output) {
    const fs::path dir = FolderOf(output);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(output, "folder " + dir.string() + " does not exist");
    if (access(dir.c_str(), W_OK) != 0) throw Error(output, "folder " + dir.string() + " cannot be written");
}

std::string CanonicalPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

}  // namespace dcli
