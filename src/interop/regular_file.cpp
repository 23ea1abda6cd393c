// Whole regular files read without blocking: a FIFO, device or directory is refused unopened.
#include "interop/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lirn {

namespace {

// Reads a file by opening it first and judging it afterwards through the descriptor.
// read_regular_file gets its descriptor from open_without_waiting, lets Descriptor close it on
// every return, and touches out only after the whole file has been read. Each failure becomes a
// FileFault, which describe puts into words.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

int open_without_waiting(const std::string& path) {
    for (;;) {
        // O_NONBLOCK makes opening a FIFO without a writer return at once; O_NOCTTY keeps a
        // terminal from becoming the controlling one.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

FileFault read_regular_file(const std::string& path, size_t limit, std::string& out) {
    // c_str() would end at the null byte and open a different, shorter path.
    if (path.find('\0') != std::string::npos) return FileFault::Missing;
    Descriptor file{open_without_waiting(path)};
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileFault::Missing;
        // Opening a socket fails with ENXIO on Linux, so it never reaches the S_ISREG test.
        if (errno == ENXIO || errno == EISDIR) return FileFault::NotRegular;
        return FileFault::Unreadable;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return FileFault::Unreadable;
    if (!S_ISREG(info.st_mode)) return FileFault::NotRegular;
    // Refused before reserve, so an oversized file costs no memory.
    if (static_cast<uint64_t>(info.st_size) > limit) return FileFault::TooLarge;
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileFault::Unreadable;
        if (n == 0) break;
        // The file may grow after the size check; the limit holds for what is read.
        if (text.size() + static_cast<size_t>(n) > limit) return FileFault::TooLarge;
        text.append(buffer, static_cast<size_t>(n));
    }
    out = std::move(text);
    return FileFault::None;
}

const char* describe(FileFault fault) {
    switch (fault) {
        case FileFault::None: return "read";
        case FileFault::Missing: return "no such file";
        case FileFault::NotRegular: return "not a regular file";
        case FileFault::TooLarge: return "too large";
        case FileFault::Unreadable: return "unreadable";
    }
    return "unreadable";
}

}  // namespace lirn
