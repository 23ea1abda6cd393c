// ZIP member reader: end-of-central-directory search, directory walk, stored and deflated members.
#include "modules/zip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "modules/inflate.h"

namespace lirn {

namespace {

// Signatures are compared through read_u32, so they are written here as little-endian values:
// 0x06054b50 is the byte sequence 50 4b 05 06 in the file.
constexpr uint32_t kEndOfDirectorySignature = 0x06054b50;
constexpr uint32_t kDirectoryEntrySignature = 0x02014b50;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kEndOfDirectorySize = 22;
// The end record may carry a comment of up to 65,535 bytes, so search that far back.
constexpr size_t kEndOfDirectoryReach = 65558;
// Only the fixed part of a directory entry; the name, extra field and comment follow it with
// lengths the entry itself gives.
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxNameCompared = 259;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

// Filled from the central directory, whose method and sizes decide how zip_read_file decodes the
// member; the local header is used only to find where the data begins.
struct ZipEntry {
    uint16_t method = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_offset = 0;
};

uint16_t read_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened before its shift, since p[3] << 24 as a plain int would overflow for bytes
// of 0x80 and above.
uint32_t read_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Position of the end-of-central-directory record, searched from the end; npos if none.
size_t find_end_of_directory(const unsigned char* data, size_t size) {
    if (size < kEndOfDirectorySize) return std::string::npos;
    size_t lowest = size >= kEndOfDirectoryReach ? size - kEndOfDirectoryReach : 0;
    // The test runs before the decrement, so the scan covers size - 22 down to `lowest` inclusive
    // without wrapping below zero. With size 100, pos goes from 78 to 0.
    for (size_t pos = size - kEndOfDirectorySize + 1; pos-- > lowest;) {
        if (read_u32(data + pos) == kEndOfDirectorySignature) return pos;
    }
    return std::string::npos;
}

// Walks the central directory for the first entry called `name`.
bool find_entry(const unsigned char* data, size_t size, size_t end_record, std::string_view name,
                ZipEntry& found) {
    // The search leaves at least 22 bytes after end_record, which covers the reads at offsets 10,
    // 12 and 16.
    const unsigned char* record = data + end_record;
    uint16_t count = read_u16(record + 10);
    // Held in 64 bits so that the sum of two 32-bit fields cannot wrap and slip past the size
    // check.
    uint64_t directory_size = read_u32(record + 12);
    uint64_t directory_offset = read_u32(record + 16);
    if (directory_offset + directory_size > size) return false;

    uint64_t pos = directory_offset;
    for (uint16_t i = 0; i < count; ++i) {
        if (pos + kDirectoryEntrySize > size) return false;
        const unsigned char* entry = data + pos;
        if (read_u32(entry) != kDirectoryEntrySignature) return false;
        uint16_t name_length = read_u16(entry + 28);
        // The next entry starts after the fixed part plus the name, extra and comment lengths. It
        // is checked against size before the name is viewed, so the view stays in the buffer.
        uint64_t next = pos + kDirectoryEntrySize + name_length + read_u16(entry + 30) + read_u16(entry + 32);
        if (next > size) return false;
        std::string_view entry_name(reinterpret_cast<const char*>(entry + kDirectoryEntrySize),
                                    std::min<size_t>(name_length, kMaxNameCompared));
        if (entry_name == name) {
            found.method = read_u16(entry + 10);
            found.compressed_size = read_u32(entry + 20);
            found.uncompressed_size = read_u32(entry + 24);
            found.local_offset = read_u32(entry + 42);
            return true;
        }
        pos = next;
    }
    return false;
}

// How many bytes a deflated member may inflate to, whatever its header claims.
size_t deflate_output_limit(uint32_t declared, size_t compressed_available) {
    size_t limit = std::min<size_t>(declared, kZipMaxMemberBytes);
    // With 1,000,000 bytes declared and 100 available, 1,000,000 / 1032 is 968, above 100, so the
    // limit becomes 100 * 1032 + 1032 = 104,232.
    if (compressed_available < limit / kZipMaxDeflateRatio) {
        limit = compressed_available * kZipMaxDeflateRatio + kZipMaxDeflateRatio;
    }
    return std::min<size_t>(limit, declared);
}

}  // namespace

std::string zip_read_file(const char* data, size_t size, const char* name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t end_record = find_end_of_directory(bytes, size);
    if (end_record == std::string::npos) return {};
    ZipEntry entry;
    if (!find_entry(bytes, size, end_record, name, entry)) return {};

    uint64_t header = entry.local_offset;
    if (header + kLocalHeaderSize > size || read_u32(bytes + header) != kLocalHeaderSignature) return {};
    // The name and extra lengths come from the local header, because they may differ from those in
    // the directory entry.
    uint64_t data_start =
        header + kLocalHeaderSize + read_u16(bytes + header + 26) + read_u16(bytes + header + 28);
    if (data_start > size) return {};
    // A truncated archive leaves fewer bytes than the entry declares; only those present are used.
    size_t available = std::min<uint64_t>(entry.compressed_size, size - data_start);
    const unsigned char* member = bytes + data_start;

    if (entry.method == kMethodStored) {
        size_t count = std::min<size_t>(available, entry.uncompressed_size);
        return std::string(reinterpret_cast<const char*>(member), count);
    }
    if (entry.method == kMethodDeflate) {
        // Negative window bits tell zlib to expect raw deflate data, as ZIP members carry no zlib
        // header or checksum.
        return inflate_bounded(member, available, -MAX_WBITS, deflate_output_limit(entry.uncompressed_size, available));
    }
    return {};
}

}  // namespace lirn
