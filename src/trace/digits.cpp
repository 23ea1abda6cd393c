// Digit writers for trace lines.
#include "trace/digits.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lirn {

namespace {

// The eight hex digits of 32 bits, most significant first, as the bytes of a word in memory
// order. The nibbles are spread one to a byte, then turned into digits all at once.
uint64_t hex_digits(uint32_t bits) {
    uint64_t x = bits;
    x = ((x & 0xffff0000ULL) << 16) | (x & 0xffffULL);
    x = ((x & 0x0000ff000000ff00ULL) << 8) | (x & 0x000000ff000000ffULL);
    x = ((x & 0x00f000f000f000f0ULL) << 4) | (x & 0x000f000f000f000fULL);
    // Bytes above 9 get the gap between '9' + 1 and 'a' added.
    const uint64_t letters = ((x + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    x += 0x3030303030303030ULL + letters * ('a' - '0' - 10);
    // The first digit is in the lowest byte; in memory it must come first.
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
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
    const uint64_t high = hex_digits(static_cast<uint32_t>(bits >> 32));
    const uint64_t low = hex_digits(static_cast<uint32_t>(bits));
    std::memcpy(at, &high, 8);
    std::memcpy(at + 8, &low, 8);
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
