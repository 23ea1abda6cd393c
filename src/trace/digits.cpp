// Digit writers for trace lines.
#include "trace/digits.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lirn {

namespace {

// The two hex digits of every byte: an id's sixteen digits are eight loads from here.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> pairs{};
    for (int byte = 0; byte < 256; ++byte) {
        pairs[2 * byte] = "0123456789abcdef"[byte >> 4];
        pairs[2 * byte + 1] = "0123456789abcdef"[byte & 0xf];
    }
    return pairs;
}();

// The two hex digits of the byte of `bits` that starts `shift` bits up.
void put_hex_pair(char* at, uint64_t bits, int shift) {
    std::memcpy(at, &kHexPairs[2 * ((bits >> shift) & 0xff)], 2);
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Eight digits of `n` (below 10^8), leading zeros included, two at a time.
char* put_eight_digits(char* at, uint32_t n) {
    const uint32_t high = n / 10000, low = n % 10000;
    std::memcpy(at, kPairs + 2 * (high / 100), 2);
    std::memcpy(at + 2, kPairs + 2 * (high % 100), 2);
    std::memcpy(at + 4, kPairs + 2 * (low / 100), 2);
    std::memcpy(at + 6, kPairs + 2 * (low % 100), 2);
    return at + 8;
}

// Six digits of `n` (below 10^6), leading zeros included.
char* put_six_digits(char* at, uint32_t n) {
    std::memcpy(at, kPairs + 2 * (n / 10000), 2);
    std::memcpy(at + 2, kPairs + 2 * (n / 100 % 100), 2);
    std::memcpy(at + 4, kPairs + 2 * (n % 100), 2);
    return at + 6;
}

}  // namespace

char* write_hex16(char* at, uint64_t bits) {
    put_hex_pair(at, bits, 56);
    put_hex_pair(at + 2, bits, 48);
    put_hex_pair(at + 4, bits, 40);
    put_hex_pair(at + 6, bits, 32);
    put_hex_pair(at + 8, bits, 24);
    put_hex_pair(at + 10, bits, 16);
    put_hex_pair(at + 12, bits, 8);
    put_hex_pair(at + 14, bits, 0);
    return at + 16;
}

// Every span has two times of 19 digits: they go eight digits at a time.
char* write_integer(char* at, int64_t value) {
    constexpr uint64_t kEight = 100000000;
    if (value < static_cast<int64_t>(kEight)) return std::to_chars(at, at + kNumberChars, value).ptr;
    const auto n = static_cast<uint64_t>(value);
    const uint64_t upper = n / kEight;
    if (upper < kEight) {
        at = std::to_chars(at, at + kNumberChars, upper).ptr;
    } else {
        at = std::to_chars(at, at + kNumberChars, upper / kEight).ptr;
        at = put_eight_digits(at, static_cast<uint32_t>(upper % kEight));
    }
    return put_eight_digits(at, static_cast<uint32_t>(n % kEight));
}

char* write_double(char* at, double value) {
    // A value with at most six decimals, such as a latency in milliseconds or a temperature,
    // is written from its millionths. Below 10^9 no other count of millionths reads back as
    // the same double, so its digits, trailing zeros dropped, are the shortest ones; from
    // 10^-3 up to 10^9 to_chars writes them in fixed notation, but for whole numbers from 10^5
    // up (100000 is 1e+05). Those, and all other values, are left to it.
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-3 && magnitude < 1e9) {
        const auto millionths = static_cast<uint64_t>(magnitude * 1e6 + 0.5);
        const uint32_t fraction = static_cast<uint32_t>(millionths % 1000000);
        if (static_cast<double>(millionths) / 1e6 == magnitude && (fraction != 0 || magnitude < 1e5)) {
            if (value < 0) *at++ = '-';
            at = write_integer(at, static_cast<int64_t>(millionths / 1000000));
            if (fraction == 0) return at;
            *at = '.';
            at = put_six_digits(at + 1, fraction);
            while (at[-1] == '0') --at;
            return at;
        }
    }
    return std::to_chars(at, at + kNumberChars, value).ptr;
}

}  // namespace lirn
