// zlib-wrapped data for building test documents (PDF Flate streams and the like).
#pragma once

#include <zlib.h>

#include <string>

namespace lirn {

inline std::string zlib_compress(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    out.resize(size);
    return out;
}

}  // namespace lirn
