// The date module: reading, formatting, moving and comparing date texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "modules/date_module.h"

namespace lirn {
namespace {

// Drives the date functions by name through date_module_call, with arguments wrapped as script
// values, and compares the returned text, number, dictionary or truth value. Most groups run a
// table of cases through one loop, so a new case is usually one more row. The fixture fixes the
// time zone before each of its tests; the padding test calls zero_pad directly and needs no
// fixture. Several rows pin lenient results for odd input, so a change in the module's parsing or
// rounding shows up here.
LirnValue S(const std::string& s) { return LirnValue::make_string(s); }
LirnValue N(double n) { return LirnValue::make_number(n); }

class DateModule : public ::testing::Test {
protected:
    // Conversions go through local time; pin it so the expectations hold everywhere.
    void SetUp() override {
        // The last argument replaces a TZ that is already set. The setting belongs to the whole
        // process and stays in place after the test.
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; localtime_r, for one, is not required to look at
        // it again by itself.
        tzset();
    }
    // An empty optional means the name is not known, which differs from a null value returned by a
    // known function. The failure is recorded with the name, and a default value is returned so
    // the test can go on without reading an empty optional.
    LirnValue call(const std::string& fn, const std::vector<LirnValue>& args) {
        std::optional<LirnValue> result = date_module_call(fn, args);
        EXPECT_TRUE(result.has_value()) << fn;
        return result.value_or(LirnValue());
    }
};

TEST_F(DateModule, Format) {
    struct Case {
        const char* date;
        const char* pattern;
        const char* expected;
    };
    // Text with no leading number reads as zeros. YY is the last two characters of the year, so
    // 99999 gives 99. In "YYYYY MMM" the first four Y and two M are replaced and the odd letter
    // stays.
    const Case cases[] = {
        {"2024-03-05T07:08:09", "DD/MM/YYYY HH:mm:SS", "05/03/2024 07:08:09"},
        {"2024-03-05T07:08:09", "YY", "24"},
        {"2024-03-05", "YYYY-MM-DD HH", "2024-03-05 00"},
        {"x", "YYYY-MM-DD HH:mm:SS", "0000-00-00 00:00:00"},
        {"-5-1-2", "YYYY|YY", "00-5|-5"},        // padding goes in front of the sign
        {"99999-1-1", "YYYY/YY", "99999/99"},
        {"2024-3-5", "YYYYY MMM", "2024Y 03M"},  // YYYY is consumed before YY is looked for
        {"2024-3-5T1:2", "HH:mm:SS", "01:02:00"},
        {"99999999999-1-1", "YYYY", "2147483647"},  // saturates instead of wrapping
        {" 2024- 3- 5", "YYYY-MM-DD", "2024-03-05"},  // blanks before a number are allowed
        {"2024 -3-5", "YYYY-MM-DD", "2024-00-00"},    // but not before a separator
        {"2024-03-05", "no tokens", "no tokens"},
    };
    for (const Case& c : cases) EXPECT_EQ(call("format", {S(c.date), S(c.pattern)}).s(), c.expected) << c.date;
    EXPECT_TRUE(call("format", {S("2024-01-01")}).is_null());
}

TEST_F(DateModule, Parse) {
    LirnValue d = call("parse", {S("2024-03-05T07:08:09")});
    ASSERT_TRUE(d.is_dict());
    // The loop below looks up only the six known names; the size check catches an extra entry.
    EXPECT_EQ(d.entries().size(), 6u);
    const std::pair<const char*, double> fields[] = {{"year", 2024}, {"month", 3}, {"day", 5},
                                                     {"hour", 7},    {"minute", 8}, {"second", 9}};
    for (const auto& [name, value] : fields) EXPECT_EQ(attr_of(d, name).number(), value) << name;
    LirnValue zero = call("parse", {S("x")});
    for (const auto& [name, value] : fields) EXPECT_EQ(attr_of(zero, name).number(), 0) << name;
    EXPECT_EQ(attr_of(call("parse", {S("2024-03-05T07")}), "hour").number(), 7);
    EXPECT_EQ(attr_of(call("parse", {S("2024-03-05T07")}), "minute").number(), 0);
    EXPECT_EQ(attr_of(call("parse", {N(2024)}), "year").number(), 2024);  // the display text of a number
    EXPECT_TRUE(call("parse", {}).is_null());
}

TEST_F(DateModule, AddAndSub) {
    struct Case {
        const char* fn;
        const char* date;
        double n;
        const char* unit;
        const char* expected;
    };
    // Fields are moved first and the overflow is carried afterwards: 2024-01-31 plus a month is
    // February 31, which in a leap year becomes March 2. Fractions are cut toward zero, so -1.9
    // moves one day back. A unit with no known word leaves the date unchanged.
    const Case cases[] = {
        {"add", "2024-01-31", 1, "month", "2024-03-02"},
        {"sub", "2024-03-01", 1, "days", "2024-02-29"},
        {"add", "2024-01-01", 1, "hours", "2024-01-01"},
        {"add", "2024-01-01", 30, "hour", "2024-01-02"},
        {"add", "2024-01-01", 5, "weeks", "2024-01-01"},
        {"add", "2023-12-31", 1, "day", "2024-01-01"},
        {"add", "2024-02-29", 1, "year", "2025-03-01"},
        {"add", "2024-01-31", 1, "yearmonthday", "2025-03-04"},  // every word found counts
        {"add", "2024-01-01", 1.9, "day", "2024-01-02"},
        {"add", "2024-01-01", -1.9, "day", "2023-12-31"},
        {"sub", "2024-01-01", -2, "day", "2024-01-03"},
        {"sub", "2024-03-31", 1, "month", "2024-03-02"},
        {"add", "2024-03-05T23:59:59", 1, "hour", "2024-03-05"},  // the time of day is not read
        {"add", "2024-13-01", 0, "day", "2025-01-01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.fn, {S(c.date), N(c.n), S(c.unit)}).s(), c.expected) << c.fn << " " << c.date << " " << c.unit;
    }
    // Amounts far out of range saturate; the call still gives a date.
    EXPECT_FALSE(call("add", {S("2024-01-01"), N(1e300), S("year")}).s().empty());
    EXPECT_FALSE(call("sub", {S("2024-01-01"), N(-1e300), S("day")}).s().empty());
    // Every field starts at the 32-bit maximum and all units are added at once, so each sum would
    // leave that range.
    EXPECT_FALSE(call("add", {S("2147483647-2147483647-2147483647"), N(2147483647), S("yearmonthdayhour")}).s().empty());
    EXPECT_TRUE(call("add", {S("2024-01-01"), N(1)}).is_null());
}

TEST_F(DateModule, Diff) {
    struct Case {
        const char* a;
        const char* b;
        const char* unit;  // nullptr: the default
        double expected;
    };
    // The result is the second date minus the first. A year counts as 365 days and a month as 30,
    // so 366 days give 12.2 months. "minutes" falls back to days, and in "yearhour" the year wins,
    // unlike in add, where both would count.
    const Case cases[] = {
        {"2024-01-01", "2024-01-31", nullptr, 30},
        {"2024-01-01", "2024-01-31", "hours", 720},
        {"2024-01-31", "2024-01-01", nullptr, -30},
        {"2024-01-01", "2025-01-01", "years", 366.0 * 86400 / 31536000},
        {"2024-01-01", "2025-01-01", "months", 366.0 / 30},
        {"2024-01-01", "2024-01-02", "minutes", 1},
        {"2024-01-01T10:00", "2024-01-01T23:00", "hours", 0},  // only the date parts count
        {"2024-01-01", "2024-01-02", "yearhour", 86400.0 / 31536000},
    };
    for (const Case& c : cases) {
        std::vector<LirnValue> args = {S(c.a), S(c.b)};
        if (c.unit) args.push_back(S(c.unit));
        EXPECT_DOUBLE_EQ(call("diff", args).number(), c.expected) << c.a << " " << c.b;
    }
    // With a date missing, diff gives the number 0, where add gives null.
    LirnValue none = call("diff", {S("2024-01-01")});
    EXPECT_TRUE(none.is_number());
    EXPECT_EQ(none.number(), 0);
}

TEST_F(DateModule, BeforeAndAfterCompareTexts) {
    // The texts differ first at "9" against "1", so September sorts after October; only
    // zero-padded dates compare in calendar order.
    EXPECT_FALSE(call("before", {S("2024-9-01"), S("2024-10-01")}).b());
    EXPECT_TRUE(call("after", {S("2024-9-01"), S("2024-10-01")}).b());
    EXPECT_TRUE(call("before", {S("2024-01-01"), S("2024-01-02")}).b());
    EXPECT_FALSE(call("before", {S("a"), S("a")}).b());
    EXPECT_FALSE(call("after", {S("a"), S("a")}).b());
    // 0xC3 is 195, above "a" at 97; as a signed byte it would be negative and sort first.
    EXPECT_TRUE(call("before", {S("a"), S("\xc3\xa9")}).b());  // bytes compare unsigned
    EXPECT_FALSE(call("before", {S("a")}).b());
    EXPECT_FALSE(call("after", {}).b());
}

TEST_F(DateModule, ClockReadings) {
    EXPECT_TRUE(std::regex_match(call("now", {}).s(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
    EXPECT_TRUE(std::regex_match(call("timestamp", {}).s(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
    double unix_now = call("unix", {}).number();
    // The two clock readings happen at different moments, hence the five seconds of slack.
    EXPECT_NEAR(unix_now, static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(unix_now, std::floor(unix_now));
    // Bypasses the fixture's helper, which would record a failure for an unknown name.
    EXPECT_FALSE(date_module_call("tomorrow", {}).has_value());
}

TEST(DatePadding, PadsInFrontOfTheWholeText) {
    // The width counts the sign: "-5" has two characters, so one zero is added to reach three.
    EXPECT_EQ(zero_pad(-5, 3), "0-5");
    EXPECT_EQ(zero_pad(7, 2), "07");
    // The width is a minimum; longer text is not cut.
    EXPECT_EQ(zero_pad(12345, 2), "12345");
}

}  // namespace
}  // namespace lirn
