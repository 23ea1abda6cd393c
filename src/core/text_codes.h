// Small text helpers the readers of JSON, PDF and interop answers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lirn {

// Value of one hexadecimal digit, -1 for any other byte.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one code point (below 0x110000) in UTF-8.
inline void append_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// How the multi-byte UTF-8 sequence starting at a lead byte of 0x80 or more reads.
enum class Utf8Fault { None, BadLead, Incomplete, BadContinuation, BadCodePoint };

// Checks the sequence at `at`, refusing overlong, surrogate and out-of-range forms; when it
// is well formed, `length` is its size in bytes.
inline Utf8Fault check_utf8_sequence(std::string_view text, size_t at, size_t& length) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    uint32_t cp = 0;
    uint32_t min_cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min_cp = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min_cp = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min_cp = 0x10000;
    } else {
        return Utf8Fault::BadLead;
    }
    if (text.size() - at < length) return Utf8Fault::Incomplete;
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xC0) != 0x80) return Utf8Fault::BadContinuation;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min_cp || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return Utf8Fault::BadCodePoint;
    return Utf8Fault::None;
}

}  // namespace lirn
