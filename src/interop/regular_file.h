// Whole regular files read without blocking: a FIFO, device or directory is refused unopened.
#pragma once

#include <cstddef>
#include <string>

namespace lirn {

enum class FileFault {
    None,
    Missing,     // no such file
    NotRegular,  // a FIFO, a device, a socket or a directory
    TooLarge,    // more bytes than the caller's limit
    Unreadable,  // permissions or an I/O error
};

// Reads `path` whole into `out` when it is a regular file of at most `limit` bytes. The
// open itself never waits (a FIFO without a writer would block it forever), and the type
// is taken from the opened descriptor, so a file swapped in after a check cannot slip by.
FileFault read_regular_file(const std::string& path, size_t limit, std::string& out);

// A short phrase for a fault, for messages such as "cannot read 'x': not a regular file".
const char* describe(FileFault fault);

}  // namespace lirn
