// Bounded zlib inflation shared by the ZIP and PDF readers.
#pragma once

#include <cstddef>
#include <string>

namespace lirn {

// Inflates `data` (zlib-wrapped with window_bits 15, raw deflate with -15) into a
// buffer that grows up to `limit`. Stops at the limit, at the end of the stream,
// or at the first error or truncation, keeping what was produced.
std::string inflate_bounded(const unsigned char* data, size_t size, int window_bits, size_t limit);

}  // namespace lirn
