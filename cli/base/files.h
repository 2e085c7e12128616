// The files the command reads and writes. Inputs must be regular files
// (a pipe would block the reader forever, a device would never end).
// Outputs appear only whole: a frame is written to a short hidden temporary
// beside its final name, synced to disk and renamed over the final name, so
// until then the final name keeps whatever it held. Every pending temporary
// is known here and reached through a handle on its folder, so an
// interrupted run removes its own even where the folder was renamed, and
// its writer holds a lock on it while it lives, so that a later run removes
// only those whose writer is gone (a lock tells that in any PID namespace).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "cli/base/file_sink.h"

namespace dcli {

// Throws Error(path, problem) unless `path` names an existing regular file
// this process can read.
void CheckInputFile(const std::string& path);

// Throws Error(path, problem) unless `path` may become an output: a name
// that is not empty and, when it exists, a regular file (a device, a pipe
// or a folder is never replaced).
void CheckOutputFile(const std::string& path);

// The device and inode of an existing file (after symbolic links), for
// telling whether two names are one file, hard links included; nullopt-like
// {0, 0} when the file does not exist.
std::pair<dev_t, ino_t> FileIdentity(const std::string& path);

// The folder a file is in ("." for a bare name).
std::string FolderOf(const std::string& path);
// The folder an output goes to exists and can be written.
void CheckFolderWritable(const std::string& output);

// The canonical form of a path, for telling whether two paths are one file.
std::string CanonicalPath(const std::string& path);

// The words for a failed write's errno: "the disk is full", ...
std::string WriteProblem(int error_number);

class PendingOutput {
public:
    // Checks the target (CheckOutputFile), opens its folder and names the
    // temporary; creates nothing yet. Throws Error(final_path, problem).
    explicit PendingOutput(std::string final_path);
    ~PendingOutput();  // removes the temporary unless committed
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    const std::string& temp_path() const { return temp_; }
    const std::string& final_path() const { return final_; }

    // Creates the temporary (new, only this process writes it), locked for
    // as long as this object has it, and returns a descriptor the caller
    // owns and writes through: the temporary is never opened again by its
    // name, so once the clean-up removed it nothing can make it again.
    // Throws Error(final_path, problem), also once the run was interrupted,
    // so no temporary is made after the clean-up.
    int Create();

    // Syncs the finished temporary to disk and renames it into place.
    // Throws Error(final_path, problem); the final name then keeps its old
    // content and the temporary is gone.
    void Commit();

    // Removes the temporary through the folder's handle (the registry's
    // clean-up after an interrupt; called with its lock held).
    void Remove();

private:
    std::string final_, temp_;
    std::string temp_name_, final_name_;  // within the folder
    int folder_ = -1;  // the folder's handle, opened with the output's name
    int lock_ = -1;    // holds the temporary's lock while it lives
    bool committed_ = false;
};

// Removes the temporaries of our naming in `folder` that no live writer
// holds; returns how many were removed.
int RemoveStaleTemporaries(const std::string& folder);

// How many outputs this process has put in place so far.
int OutputsCommitted();

// For an interrupted run: removes every pending temporary and keeps any
// further output from being put in place. Returns the outputs committed.
int AbandonPendingOutputs();

// Runs `write` on a temporary in the output's folder, through its
// descriptor, and renames it into place; a failure leaves no temporary and
// the old output as it was. Throws Error(path, ...).
void WriteThroughTemporary(const std::string& path, const std::function<void(FileSink& sink)>& write);

}  // namespace dcli
