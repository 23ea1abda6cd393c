// Message digests of the hash module: SHA-256 (FIPS 180-4) and MD5 (RFC 1321).
#include "modules/hash.h"

#include <array>
#include <cstdint>

namespace lirn {

namespace {

// Computes SHA-256 and MD5 over a byte string held whole in memory. Each public function sets up
// its starting state and passes it with a block function to a shared driver, which feeds it the
// whole 64-byte blocks and then the padded tail. The block functions mix one block into the state
// in place, so blocks must be taken in message order. The final state words are written out as
// bytes and turned into hex. The two digests differ in byte order throughout: SHA-256 is
// big-endian and MD5 little-endian, in the message words, the length field and the output.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Both rotations need n from 1 to 31, since shifting a 32-bit value by 32 is undefined. The
// constants and table entries used below stay in that range.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The last one or two blocks: the bytes after the final whole block, a 0x80 byte, zeros up
// to 56 mod 64, then the message length in bits as 8 bytes (big-endian for SHA-256,
// little-endian for MD5). Whole blocks are hashed straight from the message.
std::string padded_tail(const std::string& bytes, bool big_endian_length) {
    // Starts at the first byte after the last whole block, and is empty when the size is a
    // multiple of 64.
    std::string tail = bytes.substr(bytes.size() - bytes.size() % 64);
    uint64_t bit_length = static_cast<uint64_t>(bytes.size()) * 8;
    // The marker byte is added even when the message fills its blocks exactly. With 55 leftover
    // bytes, marker and length just fit one block; with 56, the zeros run on to 120 and the tail
    // takes two blocks.
    tail += static_cast<char>(0x80);
    while (tail.size() % 64 != 56) tail += '\0';
    for (int i = 0; i < 8; ++i) {
        // The shift picks which byte of the length comes next: 56, 48, ... 0 for big-endian, 0, 8,
        // ... 56 for little-endian.
        int shift = big_endian_length ? 56 - 8 * i : 8 * i;
        tail += static_cast<char>((bit_length >> shift) & 0xFF);
    }
    return tail;
}

// Going through unsigned char matters where char is signed: a byte such as 0x80 would otherwise
// widen to 0xFFFFFF80 and spoil the other bytes of the word.
uint32_t byte_at(const std::string& text, size_t i) { return static_cast<unsigned char>(text[i]); }

// The block function receives the string and an offset, so whole blocks are read in place and only
// the tail is copied. The tail is never empty, so even an empty message runs one block.
template <typename State, typename Block>
void hash_message(State& state, const std::string& bytes, bool big_endian_length, Block block) {
    size_t whole = bytes.size() - bytes.size() % 64;
    for (size_t offset = 0; offset < whole; offset += 64) block(state, bytes, offset);
    std::string tail = padded_tail(bytes, big_endian_length);
    for (size_t offset = 0; offset < tail.size(); offset += 64) block(state, tail, offset);
}

std::string to_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high half comes first, and each byte yields two digits: 0x0A becomes "0a".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// Entry i belongs to round i, so the order matters as much as the values.
constexpr std::array<uint32_t, 64> kSha256RoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Needs 64 readable bytes from offset on; hash_message steps by whole blocks to ensure that.
void sha256_block(std::array<uint32_t, 8>& state, const std::string& data, size_t offset) {
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) {
        size_t at = offset + i * 4;
        // The first byte goes to the top of the word: "abc" followed by the 0x80 marker gives
        // 0x61626380.
        w[i] = (byte_at(data, at) << 24) | (byte_at(data, at + 1) << 16) | (byte_at(data, at + 2) << 8) |
               byte_at(data, at + 3);
    }
    // Stretches the 16 message words to one word per round, each built from four earlier ones. The
    // last term of s0 and s1 is a plain shift, not a rotation. Sums wrap modulo 2^32, as the
    // algorithm requires, hence the unsigned type.
    for (size_t i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t i = 0; i < 64; ++i) {
        uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        // Each bit of e selects the matching bit of f when set, or of g when clear.
        uint32_t choose = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + choose + kSha256RoundConstants[i] + w[i];
        uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        // Each bit takes the value that at least two of a, b and c share.
        uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + majority;
        // The variables move down one place, starting from h so that each is copied before it is
        // overwritten. t1 and t2 had to be computed first, from the old values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The result is added to the incoming state rather than replacing it, which chains each block
    // to the ones before.
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

// Left-rotation counts by round, in four rows of 16 that each repeat a pattern of four.
constexpr std::array<int, 64> kMd5Shifts = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// floor(abs(sin(i + 1)) * 2^32), as tabulated in RFC 1321.
constexpr std::array<uint32_t, 64> kMd5Constants = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

void md5_block(std::array<uint32_t, 4>& state, const std::string& data, size_t offset) {
    std::array<uint32_t, 16> m{};
    for (size_t i = 0; i < 16; ++i) {
        size_t at = offset + i * 4;
        // The first byte goes to the bottom of the word: "abc" and the marker give 0x80636261.
        m[i] = byte_at(data, at) | (byte_at(data, at + 1) << 8) | (byte_at(data, at + 2) << 16) |
               (byte_at(data, at + 3) << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (size_t i = 0; i < 64; ++i) {
        uint32_t f = 0;
        size_t g = 0;
        // Each group of 16 rounds has its own mixing function and its own order of visiting the 16
        // words. Rounds 16 and 17 read words 1 and 6, rounds 32 and 33 words 5 and 8, rounds 48
        // and 49 words 0 and 7.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Must be computed before the variables move, since it uses the old a and the f made from
        // the old b, c and d.
        uint32_t rotated = rotl(a + f + kMd5Constants[i] + m[g], kMd5Shifts[i]);
        a = d;
        d = c;
        c = b;
        // b still holds its old value here, which c has just received, so the new b is the old b
        // plus the rotated sum.
        b = b + rotated;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
}

}  // namespace

std::string sha256(const std::string& bytes) {
    std::array<uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    hash_message(state, bytes, true, sha256_block);
    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < 8; ++i) {
        // Writes the high byte of each word first: 0x6a09e667 would come out as 6a 09 e6 67.
        for (size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
    }
    return to_hex(digest.data(), digest.size());
}

std::string md5(const std::string& bytes) {
    std::array<uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    hash_message(state, bytes, false, md5_block);
    std::array<uint8_t, 16> digest{};
    for (size_t i = 0; i < 4; ++i) {
        // Writes the low byte of each word first: 0x67452301 would come out as 01 23 45 67.
        for (size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state[i] >> (8 * j));
    }
    return to_hex(digest.data(), digest.size());
}

}  // namespace lirn
