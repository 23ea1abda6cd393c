// Little-endian fields of the memory files: the store's "KVST" and semantic memory's "SVEC".
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace lirn {

// Longest string either file format will read; a longer announced length ends reading.
constexpr uint32_t kMaxFileString = 64u << 20;

// Reads fields from a binary stream, knowing how many bytes are left so that an
// announced length beyond the end fails before anything is allocated for it.
class BinaryReader {
public:
    explicit BinaryReader(std::istream& in) : in_(in) {
        std::streampos here = in_.tellg();
        in_.seekg(0, std::ios::end);
        std::streampos end = in_.tellg();
        in_.seekg(here);
        remaining_ = (here >= 0 && end >= here) ? static_cast<uint64_t>(end - here) : 0;
    }

    uint64_t remaining() const { return remaining_; }

    bool read_bytes(void* out, uint64_t n) {
        if (n > remaining_) return false;
        if (n > 0 && !in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
        remaining_ -= n;
        return true;
    }

    bool read_u32(uint32_t& out) {
        unsigned char b[4];
        if (!read_bytes(b, 4)) return false;
        out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }

    bool read_u64(uint64_t& out) {
        uint32_t lo = 0, hi = 0;
        if (!read_u32(lo) || !read_u32(hi)) return false;
        out = uint64_t(lo) | uint64_t(hi) << 32;
        return true;
    }

    bool read_i64(int64_t& out) {
        uint64_t raw = 0;
        if (!read_u64(raw)) return false;
        out = static_cast<int64_t>(raw);
        return true;
    }

    // A u32 length and that many bytes. A length above kMaxFileString fails
    // without consuming anything: the bytes after it cannot be trusted as fields.
    bool read_string(std::string& out) {
        uint32_t length = 0;
        if (!read_u32(length) || length > kMaxFileString || length > remaining_) return false;
        out.resize(length);
        return read_bytes(out.data(), length);
    }

private:
    std::istream& in_;
    uint64_t remaining_ = 0;
};

inline void write_u32(std::ostream& out, uint32_t v) {
    const char b[4] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
    out.write(b, 4);
}

inline void write_u64(std::ostream& out, uint64_t v) {
    write_u32(out, static_cast<uint32_t>(v));
    write_u32(out, static_cast<uint32_t>(v >> 32));
}

// Callers keep strings within u32 range; longer ones would not read back anyway.
inline void write_string(std::ostream& out, const std::string& s) {
    write_u32(out, static_cast<uint32_t>(s.size()));
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace lirn
