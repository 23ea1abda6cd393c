// Text encodings of the codec module: Base64, hexadecimal and URL percent-encoding.
#include "modules/codec.h"

#include <cstdint>

namespace lirn {

namespace {

// The position of a character is its 6-bit value, and b64_value is the exact inverse; the two must
// be changed together.
const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Gives 0 to 63 for a character of the alphabet and -1 for others, including the padding "=".
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Any character that is not a hexadecimal digit counts as 0.
int hex_value_or_zero(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The first digit is the high half: "4" and "1" give 0x41, the letter A.
char hex_pair_byte(char high, char low) {
    return static_cast<char>(hex_value_or_zero(high) * 16 + hex_value_or_zero(low));
}

// Compares plain ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up
// are not kept.
bool is_url_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string modules_b64_encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form one 24-bit group that is cut into four 6-bit values: "Man" becomes
        // "TWFu". The casts to unsigned char keep bytes from 0x80 up from being sign-extended into
        // the other bits.
        uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kB64Alphabet[(group >> 18) & 63];
        out += kB64Alphabet[(group >> 12) & 63];
        out += kB64Alphabet[(group >> 6) & 63];
        out += kB64Alphabet[group & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, and the missing low bits stay 0. "M" becomes "TQ==" and "Ma"
        // becomes "TWE=".
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kB64Alphabet[(group >> 18) & 63];
        out += kB64Alphabet[(group >> 12) & 63];
        out += rest == 2 ? kB64Alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string modules_b64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = b64_value(c);
        if (value < 0) continue;
        // At most 6 bits wait here before the next 6 arrive, so the 24-bit mask loses nothing
        // still needed. For "TQ==" the values 19 and 16 give 12 bits; the upper 8 are 77, the
        // letter M, and the last 4 are dropped.
        buffer = ((buffer << 6) | static_cast<uint32_t>(value)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::string strip_data_url_prefix(const std::string& text) {
    size_t comma = text.find(',');
    return comma == std::string::npos ? text : text.substr(comma + 1);
}

std::string hex_encode(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        unsigned char byte = static_cast<unsigned char>(c);
        out += kHexLower[byte >> 4];
        out += kHexLower[byte & 0x0F];
    }
    return out;
}

std::string hex_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    // The bound i + 1 keeps the pair inside the text, so "414" gives just the one byte 0x41.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += hex_pair_byte(text[i], text[i + 1]);
    return out;
}

std::string url_encode(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // The cast matters for the shift: a negative char would give an index outside the digit
        // table.
        unsigned char byte = static_cast<unsigned char>(c);
        if (is_url_unreserved(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHexUpper[byte >> 4];
            out += kHexUpper[byte & 0x0F];
        }
    }
    return out;
}

std::string url_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A literal plus survives a round trip, because url_encode writes it as %2B.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            out += hex_pair_byte(text[i + 1], text[i + 2]);
            // Skips the two digits; the loop's own step passes the "%". In "%41" the last digit is
            // at index 2 and the length is 3, so the escape is complete, while "%4" is copied as
            // it stands.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace lirn
