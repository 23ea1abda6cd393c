// The digit writers of trace lines against the standard library's formatting: their fast
// paths must write exactly what std::to_chars and printf would.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "trace/digits.h"

namespace lirn {
namespace {

// Formats a double with the trace writer and keeps the text, so it can be compared with what
// std::to_chars gives for the same value. The tests feed both sides hand-picked edge values, then
// seeded random ones, and check the hex writer against snprintf in the same way. Comparing text
// rather than numbers keeps -0.0 apart from 0.0.
std::string written(double value) {
    char text[kNumberChars];
    return std::string(text, write_double(text, value));
}

// With no format given, std::to_chars picks the shortest text that reads back as the same double,
// and fixed notation on a tie: 100000.0 becomes 1e+05, while 120000.0 stays 120000 and 0.001 stays
// 0.001.
std::string expected(double value) {
    char text[kNumberChars];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

TEST(TraceDigits, DoublesAtTheEdgesOfTheFastPathAreWrittenAsToCharsWritesThem) {
    const double cases[] = {
        0.7, 123.97619, 1.5, 0.000001, 0.0001, 0.00099999, 0.001, 0.0010001, 0.012, 0.1 + 0.2, 1.0, 42.0,
        99999.0, 100000.0, 100001.0, 120000.0, 123456.0, 1000000.0, 100000.5, 999999999.999999, 999999999.0,
        1e9, 1e9 + 0.5, 4503599627.370496, 1e15, 123456789.123456, 0.999999, 0.9999995, 1e-7, 5e-324,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), 0.0, -0.0, -0.7, -100000.0,
        -99999.0, -0.001, -123.456, std::nextafter(0.001, 0.0), std::nextafter(0.7, 1.0), std::nextafter(1e9, 0.0)};
    for (double value : cases) EXPECT_EQ(written(value), expected(value)) << expected(value);
}

TEST(TraceDigits, RandomDoublesAreWrittenAsToCharsWritesThem) {
    std::mt19937_64 random(20270105);
    const auto bits = [&] {
        uint64_t raw = random();
        double value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    };
    // Millionths, milliseconds from nanoseconds, decimals of every length, whole numbers with
    // trailing zeros, and any bits at all.
    const auto kinds = [&](int kind) -> double {
        switch (kind) {
            // Reaches just under 2e9, so the draws fall on both sides of the 1e9 edge.
            case 0: return static_cast<double>(random() % 2000000000000000) / 1e6;
            case 1: return static_cast<double>(random() % 100000000000) / 1e6;
            case 2: return static_cast<double>(random() % 1000000000) / std::pow(10.0, random() % 12);
            case 3: return static_cast<double>(random() % 1000) * std::pow(10.0, random() % 12);
            case 4: return -static_cast<double>(random() % 1000000000000) / 1e6;
            default: return bits();
        }
    };
    for (int i = 0; i < 300000; ++i) {
        const double value = kinds(i % 6);
        // Raw bits can spell an infinity or a NaN; those draws are skipped.
        if (!std::isfinite(value)) continue;
        ASSERT_EQ(written(value), expected(value)) << expected(value);
    }
}

TEST(TraceDigits, IdsAreSixteenHexDigitsOfEveryByte) {
    std::mt19937_64 random(20270107);
    for (int i = 0; i < 100000; ++i) {
        // Ids whose bytes each run through every value, then any bits.
        const uint64_t bits = i < 256 ? 0x0101010101010101ULL * static_cast<uint64_t>(i) : random();
        // Room for sixteen digits and the terminator, which the test itself puts at the pointer
        // write_hex16 returns.
        char text[17];
        *write_hex16(text, bits) = '\0';
        char wanted[17];
        std::snprintf(wanted, sizeof wanted, "%016llx", static_cast<unsigned long long>(bits));
        ASSERT_STREQ(text, wanted);
    }
}

}  // namespace
}  // namespace lirn
