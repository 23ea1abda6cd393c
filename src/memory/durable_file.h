// Crash-safe replacement of the memory files: a private temporary beside the target,
// synced and renamed over it, with writers serialised by an advisory lock.
#pragma once

#include <string>
#include <string_view>

namespace lirn {

class ExecutionControl;

// Test seam for disk faults. When installed, it is called before every step of a file
// write that can run out of space (each write call, the sync, the rename), numbered
// from 1 within one temporary file; a non-zero result fails that step with that errno.
// Null, and so inert, unless a test installs one.
using WriteFaultHook = int (*)(int step);
void set_write_fault_hook(WriteFaultHook hook);

// A file made with mkstemp beside `target` (its name is target + suffix + six random
// characters), closed and removed on destruction unless it was renamed into place.
class TempFile {
public:
    TempFile(const std::string& target, const std::string& suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Appends all of `bytes`; false (errno set) when any write fails.
    bool write(std::string_view bytes);
    // Syncs the file, renames it over `target` and syncs the folder. Before the rename
    // nothing of `target` has changed; after it `target` is the complete new file.
    bool commit_to(const std::string& target);

private:
    bool fault();

    std::string path_;
    int fd_ = -1;
    int steps_ = 0;
};

// Replaces the file at `path` with `bytes`, so that a crash at any moment leaves either
// the whole old file or the whole new one. Writers of one path take turns through
// flock on path + ".lock"; with a control the wait is checked in 10 ms slices.
bool replace_file(const std::string& path, std::string_view bytes, const ExecutionControl* control);

}  // namespace lirn
