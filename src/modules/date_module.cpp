// The `date` module: reading, formatting and moving calendar dates.
#include "modules/date_module.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>

namespace lirn {

namespace {

// Reads as many of the integers "%d<sep>%d<sep>..." as match, like scanf, but
// saturates out-of-range numbers instead of leaving them undefined.
// `seps[i]` is the literal that precedes integer i + 1.
int scan_ints(const std::string& text, const char* seps, int* out[], int n) {
    // Numbers are stored as they are read, so when the text stops matching, the outputs not yet
    // reached keep what the caller put there. "2024-03" read with "--" sets two integers and
    // returns 2, and the third stays as it was.
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            // The separator must follow the digits directly, while blanks are allowed before a
            // number: "2024- 03" reads both numbers, "2024 -03" only the first.
            if (pos >= text.size() || text[pos] != seps[i - 1]) return i;
            ++pos;
        }
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        bool negative = false;
        // A sign belongs to the number after the separator, so "2024--3" gives 2024 and -3.
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
        if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return i;
        long long value = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            // Capping at 2^40 on each digit keeps value * 10 + 9 far inside long long for any
            // number of digits, and still leaves the value above INT_MAX so that the clamp below
            // sees it as too large.
            value = std::min<long long>(value * 10 + (text[pos] - '0'), 1LL << 40);
            ++pos;
        }
        if (negative) value = -value;
        *out[i] = static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
    }
    return n;
}

// Reads the date part alone; a time after the day is left unread and f.hour to f.second are not
// touched.
void read_ymd(const std::string& text, DateFields& f) {
    int* fields[] = {&f.year, &f.month, &f.day};
    scan_ints(text, "--", fields, 3);
}

// Calendar fields stay well inside int range so mktime and strftime never overflow
// while adding their own offsets (1900 to the year, 1 to the month).
int calendar_field(long long value) { return static_cast<int>(std::clamp<long long>(value, -1'000'000'000, 1'000'000'000)); }

// Hour, minute and second stay 0, so the result is midnight. Clearing tm_isdst makes mktime read
// it as standard time all year round, so two dates on either side of a clock change still lie
// whole days apart.
std::tm calendar_of(const DateFields& f) {
    std::tm tm{};
    tm.tm_year = calendar_field(static_cast<long long>(f.year) - 1900);
    tm.tm_mon = calendar_field(static_cast<long long>(f.month) - 1);
    tm.tm_mday = calendar_field(f.day);
    tm.tm_isdst = 0;
    return tm;
}

std::time_t date_to_time(const std::string& text) {
    DateFields f;
    read_ymd(text, f);
    std::tm tm = calendar_of(f);
    return std::mktime(&tm);
}

// strftime returns 0 when the result does not fit the buffer, which gives an empty text here.
std::string strftime_of(const std::tm& tm, const char* pattern) {
    char buffer[128];
    size_t n = std::strftime(buffer, sizeof(buffer), pattern, &tm);
    return std::string(buffer, n);
}

std::string local_now(const char* pattern) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return strftime_of(tm, pattern);
}

// The search resumes after the inserted text, so a replacement that holds the token is not
// replaced again and the loop ends. The token must not be empty, because find would then match at
// every position.
void replace_all(std::string& text, const std::string& token, const std::string& with) {
    size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string::npos) {
        text.replace(pos, token.size(), with);
        pos += with.size();
    }
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Indexes without a check, so callers test args.size() first. Going through to_string lets
// arguments other than strings be used as text.
std::string arg_text(const std::vector<LirnValue>& args, size_t i) { return to_string(args[i]); }

}  // namespace

DateFields read_date_text(const std::string& text) {
    DateFields f;
    int* fields[] = {&f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second};
    scan_ints(text, "--T::", fields, 6);
    if (f.day == 0) read_ymd(text, f);
    return f;
}

// Pads only, never cuts: 7 at width 2 gives "07", 2024 at width 2 stays "2024".
std::string zero_pad(long long value, size_t width) {
    std::string text = std::to_string(value);
    while (text.size() < width) text.insert(text.begin(), '0');
    return text;
}

std::string date_format(const std::string& date, const std::string& pattern) {
    DateFields f = read_date_text(date);
    std::string out = pattern;
    replace_all(out, "YYYY", zero_pad(f.year, 4));
    // YYYY has to be replaced before YY, or the shorter token would match twice inside the longer
    // one. Tokens are case-sensitive: MM is the month, mm the minute.
    replace_all(out, "YY", zero_pad(f.year % 100, 2));
    replace_all(out, "MM", zero_pad(f.month, 2));
    replace_all(out, "DD", zero_pad(f.day, 2));
    replace_all(out, "HH", zero_pad(f.hour, 2));
    replace_all(out, "mm", zero_pad(f.minute, 2));
    replace_all(out, "SS", zero_pad(f.second, 2));
    return out;
}

std::string date_add(const std::string& date, long long amount, const std::string& unit) {
    DateFields f;
    read_ymd(date, f);
    std::tm tm = calendar_of(f);
    // Units match by substring, so "day" and "days" both work, and a unit with none of these words
    // adds nothing. Fields may leave their normal range here, because mktime carries the excess
    // over.
    if (contains(unit, "year")) tm.tm_year = calendar_field(static_cast<long long>(tm.tm_year) + amount);
    if (contains(unit, "month")) tm.tm_mon = calendar_field(static_cast<long long>(tm.tm_mon) + amount);
    if (contains(unit, "day")) tm.tm_mday = calendar_field(static_cast<long long>(tm.tm_mday) + amount);
    if (contains(unit, "hour")) tm.tm_hour = calendar_field(static_cast<long long>(tm.tm_hour) + amount);
    // Called for its effect on tm, which it normalises in place. One month after "2024-01-31" is
    // February 31, which becomes "2024-03-02"; 30 hours after a midnight falls on the next day.
    std::mktime(&tm);
    return strftime_of(tm, "%Y-%m-%d");
}

// The result is positive when b is the later date, and may have a fraction. A year counts as 365
// days and a month as 30: from 2024-01-01 to 2024-03-01 is 60 days, or 2.0 months. An unrecognised
// unit means days.
double date_diff(const std::string& a, const std::string& b, const std::string& unit) {
    double seconds = std::difftime(date_to_time(b), date_to_time(a));
    if (contains(unit, "year")) return seconds / 31536000.0;
    if (contains(unit, "month")) return seconds / 2592000.0;
    if (contains(unit, "hour")) return seconds / 3600.0;
    return seconds / 86400.0;
}

std::optional<LirnValue> date_module_call(const std::string& fn, const std::vector<LirnValue>& args) {
    if (fn == "now") return LirnValue::make_string(local_now("%Y-%m-%d"));
    if (fn == "timestamp") return LirnValue::make_string(local_now("%Y-%m-%dT%H:%M:%S"));
    if (fn == "unix") return LirnValue::make_number(static_cast<double>(std::time(nullptr)));
    if (fn == "format") {
        if (args.size() < 2) return LirnValue::null();
        return LirnValue::make_string(date_format(arg_text(args, 0), arg_text(args, 1)));
    }
    if (fn == "parse") {
        if (args.empty()) return LirnValue::null();
        DateFields f = read_date_text(arg_text(args, 0));
        LirnValue::DictEntries d;
        d["year"] = LirnValue::make_number(f.year);
        d["month"] = LirnValue::make_number(f.month);
        d["day"] = LirnValue::make_number(f.day);
        d["hour"] = LirnValue::make_number(f.hour);
        d["minute"] = LirnValue::make_number(f.minute);
        d["second"] = LirnValue::make_number(f.second);
        return LirnValue::make_dict(std::move(d));
    }
    if (fn == "add" || fn == "sub") {
        if (args.size() < 3) return LirnValue::null();
        // The amount is held to the 32-bit range but kept in a long long, so negating the lowest
        // 32-bit value for "sub" cannot overflow.
        long long amount = saturating_cast<int32_t>(args[1].number());
        if (fn == "sub") amount = -amount;
        return LirnValue::make_string(date_add(arg_text(args, 0), amount, arg_text(args, 2)));
    }
    if (fn == "diff") {
        if (args.size() < 2) return LirnValue::make_number(0);
        std::string unit = args.size() > 2 ? arg_text(args, 2) : "days";
        return LirnValue::make_number(date_diff(arg_text(args, 0), arg_text(args, 1), unit));
    }
    if (fn == "before" || fn == "after") {
        if (args.size() < 2) return LirnValue::make_bool(false);
        // Compares the texts byte by byte without reading them as dates. This matches calendar
        // order for zero-padded texts of the same layout, such as "2024-03-05" and "2024-03-15".
        int order = arg_text(args, 0).compare(arg_text(args, 1));
        return LirnValue::make_bool(fn == "before" ? order < 0 : order > 0);
    }
    return std::nullopt;
}

}  // namespace lirn
