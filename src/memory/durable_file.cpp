// Crash-safe replacement of the memory files: temporary, fsync, rename, fsync of the folder.
#include "memory/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/execution_control.h"

namespace lirn {

namespace {

std::atomic<WriteFaultHook> write_fault_hook{nullptr};

// Large enough that a big store costs few calls, small enough that a small one has several.
constexpr size_t kWriteChunk = 64 * 1024;

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is only durable once the folder's entry for it reaches the disk.
bool sync_folder(const std::string& path) {
    int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// An open lock file holding flock(LOCK_EX); closing it releases the lock, and so does
// the death of the process, so a killed writer never blocks the next one.
class WriterLock {
public:
    explicit WriterLock(const std::string& path)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~WriterLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Without a control the wait is the kernel's; with one, attempts every millisecond
    // and a check after each 10 ms slice let a deadline or cancellation end it.
    bool acquire(const ExecutionControl* control) {
        if (fd_ < 0) return false;
        if (!control) return flock_retrying(LOCK_EX);
        for (;;) {
            const int64_t end = ExecutionControl::now_ns() + kWaitSliceNs;
            do {
                if (flock_retrying(LOCK_EX | LOCK_NB)) return true;
                if (errno != EWOULDBLOCK) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } while (ExecutionControl::now_ns() < end);
            control->check();
        }
    }

private:
    bool flock_retrying(int operation) {
        while (::flock(fd_, operation) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    int fd_;
};

}  // namespace

void set_write_fault_hook(WriteFaultHook hook) { write_fault_hook.store(hook); }

TempFile::TempFile(const std::string& target, const std::string& suffix) {
    std::string pattern = target + suffix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) path_.assign(name.data());
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool TempFile::fault() {
    ++steps_;
    WriteFaultHook hook = write_fault_hook.load();
    int error = hook ? hook(steps_) : 0;
    if (error == 0) return false;
    errno = error;
    return true;
}

bool TempFile::write(std::string_view bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        if (fault()) return false;
        size_t chunk = std::min(kWriteChunk, bytes.size() - done);
        ssize_t n = ::write(fd_, bytes.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TempFile::commit_to(const std::string& target) {
    if (fd_ < 0) return false;
    // A replaced file keeps its permissions; a new one stays private to its owner.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd_, existing.st_mode & 07777);
    if (fault() || ::fsync(fd_) != 0) return false;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return false;
    if (fault() || ::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return sync_folder(target);
}

bool replace_file(const std::string& path, std::string_view bytes, const ExecutionControl* control) {
    WriterLock lock(path);
    if (!lock.acquire(control)) return false;
    TempFile temp(path, ".tmp-");
    return temp.ok() && temp.write(bytes) && temp.commit_to(path);
}

}  // namespace lirn
