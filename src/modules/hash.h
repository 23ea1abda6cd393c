// Message digests of the hash module: SHA-256 (FIPS 180-4) and MD5 (RFC 1321).
#pragma once

#include <string>

namespace lirn {

// Lower-case hexadecimal digests of a byte string: 64 and 32 characters.
std::string sha256(const std::string& bytes);
std::string md5(const std::string& bytes);

}  // namespace lirn
