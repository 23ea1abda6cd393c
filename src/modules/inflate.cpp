// Bounded zlib inflation shared by the ZIP and PDF readers.
#include "modules/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace lirn {

// First output buffer; it doubles from here, never past the limit.
constexpr size_t kFirstInflateChunk = 4096;

std::string inflate_bounded(const unsigned char* data, size_t size, int window_bits, size_t limit) {
    std::string out;
    if (size == 0 || limit == 0) return out;
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) return out;
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
    size_t produced = 0;
    while (true) {
        if (produced == out.size()) {
            if (out.size() >= limit) break;
            size_t grown = std::max({out.size() * 2, size * 4, kFirstInflateChunk});
            out.resize(std::min(grown, limit));
        }
        size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        int status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (status != Z_OK) break;
        // Input used up while output room is left: the stream is truncated.
        if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    inflateEnd(&stream);
    out.resize(produced);
    return out;
}

}  // namespace lirn
