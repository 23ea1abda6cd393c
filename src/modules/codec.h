// Text encodings of the codec module: Base64, hexadecimal and URL percent-encoding.
#pragma once

#include <string>

namespace lirn {

// Standard Base64 (RFC 4648, "+" and "/", "=" padding).
std::string modules_b64_encode(const std::string& bytes);
// Lenient Base64: characters outside the standard alphabet are skipped and a final
// incomplete byte is dropped. The caller strips any data-URL prefix.
std::string modules_b64_decode(const std::string& text);
// What follows the first "," (the Base64 part of a data URL), or the whole text.
std::string strip_data_url_prefix(const std::string& text);

std::string hex_encode(const std::string& bytes);
// Pairs of digits from the start; a non-digit counts as 0 and a lone last character is ignored.
std::string hex_decode(const std::string& text);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX (upper case).
std::string url_encode(const std::string& bytes);
// "+" becomes a blank and "%XX" its byte; a "%" without two following characters is kept.
std::string url_decode(const std::string& text);

}  // namespace lirn
