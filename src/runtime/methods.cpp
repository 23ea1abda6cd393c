// The method catalogues of lists, strings and numbers.
#include "runtime/methods.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "runtime/regex.h"
#include "core/signals.h"

namespace lirn {

namespace {

// Has static lifetime so that arg_at can return a reference to it for an argument the call left
// out.
const LirnValue kNull;

const LirnValue& arg_at(const MethodArgs& args, size_t i) { return i < args.size() ? args[i] : kNull; }

// Drops the fraction toward zero before the cast, so 2.9 counts as 2 and -0.5 as 0.
int32_t count_of(const LirnValue& value) { return saturating_cast<int32_t>(std::trunc(value.number())); }

// A pattern the regex compiler rejects is a result for every method, never an error.
std::shared_ptr<const Regex> compile(const LirnValue& pattern) { return Regex::compile(to_string(pattern)); }

// Only these four characters are blank; a form feed or a non-breaking space survives strip.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Narrows the half-open range [begin, end) from the chosen sides. The `begin < end` tests stop the
// two ends from crossing, so a text of blanks alone gives an empty string.
std::string strip(const std::string& text, bool left, bool right) {
    size_t begin = 0, end = text.size();
    if (left) {
        while (begin < end && is_blank(text[begin])) ++begin;
    }
    if (right) {
        while (end > begin && is_blank(text[end - 1])) --end;
    }
    return text.substr(begin, end - begin);
}

// Reads a leading decimal integer and ignores what follows it: "42px" gives 42 and "3.9" gives 3,
// while "px" gives Null.
LirnValue to_int(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    long long parsed = std::strtoll(start, &end, 10);
    // Results are held to the 32-bit range: "2147483647" is accepted, "2147483648" gives Null.
    if (end == start || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return LirnValue();
    return LirnValue::make_number(static_cast<double>(parsed));
}

// Like to_int, takes the longest numeric prefix, so "1.5kg" gives 1.5. No number at all, or one
// too large such as "1e999", gives Null.
LirnValue to_float(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(start, &end);
    if (end == start || errno == ERANGE) return LirnValue();
    return LirnValue::make_number(parsed);
}

// Collects the whole text of each match, not its groups. Returning true from the callback asks for
// the next match.
LirnValue find_all(const std::string& text, const Regex& re, const MatchCheck& check) {
    LirnValue result = LirnValue::make_list();
    re.for_each_match(text, check, [&](const RegexMatch& m) {
        result.mut_items().push_back(LirnValue::make_string(text.substr(m.begin(), m.end() - m.begin())));
        return true;
    });
    return result;
}

std::string replace_literal(const std::string& text, const std::string& from, const std::string& to) {
    // An empty `from` would be found at `pos` every time without moving it on, and the loop would
    // not end.
    if (from.empty()) return text;
    std::string out;
    size_t pos = 0;
    // Scans left to right and resumes after each hit, so hits don't overlap and inserted text
    // isn't searched again: replacing "aa" by "b" in "aaa" gives "ba".
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Treats `sep` as a regex first and as literal text only if it doesn't compile. The regex path
// leaves out an empty last piece, so "a,b," split on "," gives "a" and "b"; the literal path keeps
// it.
LirnValue split(const std::string& text, const std::string& sep, const MatchCheck& check) {
    LirnValue result = LirnValue::make_list();
    std::shared_ptr<const Regex> re = Regex::compile(sep);
    if (!re) {
        // Literal fallback: every piece before each occurrence, then the remainder.
        size_t pos = 0;
        if (!sep.empty()) {
            for (size_t hit; (hit = text.find(sep, pos)) != std::string::npos; pos = hit + sep.size()) {
                result.mut_items().push_back(LirnValue::make_string(text.substr(pos, hit - pos)));
            }
        }
        result.mut_items().push_back(LirnValue::make_string(text.substr(pos)));
        return result;
    }
    size_t pos = 0;
    bool matched = false;
    re->for_each_match(text, check, [&](const RegexMatch& m) {
        // An empty match at the end of the text separates nothing, so the walk stops before it can
        // add a piece.
        if (m.empty() && m.begin() >= text.size()) return false;
        matched = true;
        result.mut_items().push_back(LirnValue::make_string(text.substr(pos, m.begin() - pos)));
        // The next piece starts after the separator. Two separators in a row leave an empty piece
        // between them.
        pos = m.end();
        return true;
    });
    // Without a separator the whole text is the single piece. This needs its own case because an
    // empty text would fail the `pos < text.size()` test and give an empty list instead of one
    // empty string.
    if (!matched) {
        result.mut_items().push_back(LirnValue::make_string(text));
    } else if (pos < text.size()) {
        result.mut_items().push_back(LirnValue::make_string(text.substr(pos)));
    }
    return result;
}

// Every match (up to `count`) replaced by `expand(match)`, the text between copied.
std::string replace_matches(const std::string& text, const Regex& re, int32_t count, const MatchCheck& check,
                            const std::function<std::string(const RegexMatch&)>& expand) {
    std::string out;
    size_t pos = 0;
    int32_t done = 0;
    // The callback counts a match after replacing it, so without this test a count of 0 would
    // still replace the first one.
    if (count <= 0) return text;
    re.for_each_match(text, check, [&](const RegexMatch& m) {
        out.append(text, pos, m.begin() - pos);
        out += expand(m);
        pos = m.end();
        // Stops once `count` matches are done. Replacing digits by "_" in "a1b2c3" with a count of
        // 2 gives "a_b_c3", the tail being copied after the loop.
        return ++done < count;
    });
    out.append(text, pos, std::string::npos);
    return out;
}

// floor/ceil leave values they cannot change (huge, infinite, NaN) as they are.
double round_toward(double number, bool up) {
    // From 2^52 upward a double has no fractional bits, so there is nothing left to round.
    if (!std::isfinite(number) || std::fabs(number) >= 4503599627370496.0) return number;
    return up ? std::ceil(number) : std::floor(number);
}

}  // namespace

// Changes only the bytes a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Works on a const list and returns new values; eval_method handles append and pop on a list
// variable in place before calling this. An empty optional means the name is unknown, which
// differs from a known method whose result is Null.
std::optional<LirnValue> list_method(const std::string& name, const LirnValue& list, const MethodArgs& args) {
    const auto& items = list.items();
    if (name == "append") {
        LirnValue copy = list;
        copy.mut_items().push_back(arg_at(args, 0));
        return copy;
    }
    // Answers Null rather than an empty optional, so that a strict run doesn't report pop as an
    // unknown method.
    if (name == "pop") return LirnValue();
    if (name == "length" || name == "size" || name == "len") {
        return LirnValue::make_number(static_cast<double>(items.size()));
    }
    if (name == "contains" || name == "includes") {
        // A call without an argument is false even if the list contains Null.
        if (args.empty()) return LirnValue::make_bool(false);
        for (const LirnValue& item : items) {
            if (values_equal(item, args[0])) return LirnValue::make_bool(true);
        }
        return LirnValue::make_bool(false);
    }
    if (name == "join") {
        std::string sep = args.empty() ? "" : to_string(args[0]);
        std::string out;
        for (size_t i = 0; i < items.size(); ++i) {
            // The separator goes before each item but the first, so a list of one item shows none
            // and an empty list joins to an empty string.
            if (i) out += sep;
            append_display(out, items[i]);
        }
        return LirnValue::make_string(out);
    }
    if (name == "first") return items.empty() ? LirnValue() : items.front();
    if (name == "last") return items.empty() ? LirnValue() : items.back();
    if (name == "reverse") return LirnValue::make_list(LirnValue::ListItems(items.rbegin(), items.rend()));
    if (name == "isempty" || name == "empty") return LirnValue::make_bool(items.empty());
    return std::nullopt;
}

// Positions and lengths are counted in bytes, not characters. Arguments of other kinds are turned
// into text first, and `check` is handed to each regex walk or search.
std::optional<LirnValue> string_method(const std::string& name, const std::string& text, const MethodArgs& args,
                                      const MatchCheck& check) {
    if (name == "find" || name == "index") {
        // A missing argument gives the same -1 as text that isn't found.
        if (args.empty()) return LirnValue::make_number(-1);
        size_t at = text.find(to_string(args[0]));
        return LirnValue::make_number(at == std::string::npos ? -1 : static_cast<double>(at));
    }
    if (name == "contains" || name == "includes") {
        return LirnValue::make_bool(!args.empty() && text.find(to_string(args[0])) != std::string::npos);
    }
    if (name == "startswith" || name == "endswith") {
        if (args.empty()) return LirnValue::make_bool(false);
        std::string part = to_string(args[0]);
        // Needed before the subtraction below: with a text of 2 bytes and a part of 3, the
        // unsigned difference would wrap and compare would throw.
        if (part.size() > text.size()) return LirnValue::make_bool(false);
        size_t at = name == "startswith" ? 0 : text.size() - part.size();
        return LirnValue::make_bool(text.compare(at, part.size(), part) == 0);
    }
    if (name == "strip" || name == "trim") return LirnValue::make_string(strip(text, true, true));
    if (name == "lstrip") return LirnValue::make_string(strip(text, true, false));
    if (name == "rstrip") return LirnValue::make_string(strip(text, false, true));
    if (name == "upper") return LirnValue::make_string(ascii_upper(text));
    if (name == "lower") return LirnValue::make_string(ascii_lower(text));
    if (name == "isempty" || name == "empty") return LirnValue::make_bool(text.empty());
    if (name == "length" || name == "len" || name == "size") {
        return LirnValue::make_number(static_cast<double>(text.size()));
    }
    if (name == "repeat") {
        // No argument means one copy; a count of zero or less gives an empty string.
        int32_t times = args.empty() ? 1 : count_of(args[0]);
        std::string out;
        // Refuse a repetition the process could never hold instead of dying mid-way.
        if (times > 0 && text.size() * static_cast<size_t>(times) > (size_t{1} << 28)) {
            // The limit is 2^28 bytes: "ab" may be repeated 134217728 times, and one more raises.
            // Testing for a positive count first keeps a negative one from becoming a huge size_t.
            throw RaiseSignal{"MemoryError: repeat result too large"};
        }
        for (int32_t i = 0; i < times; ++i) out += text;
        return LirnValue::make_string(out);
    }
    if (name == "toint") return to_int(text);
    if (name == "tofloat") return to_float(text);
    if (name == "match") {
        // `re` is null both for a missing pattern and for one that doesn't compile; either way the
        // result is Null, as when nothing matches.
        std::shared_ptr<const Regex> re = args.empty() ? nullptr : compile(args[0]);
        RegexMatch m;
        if (!re || !re->search(text, check, m)) return LirnValue();
        return LirnValue::make_string(text.substr(m.begin(), m.end() - m.begin()));
    }
    if (name == "find_all") {
        std::shared_ptr<const Regex> re = args.empty() ? nullptr : compile(args[0]);
        // Gives a list in every case, empty when there is no usable pattern, so scripts can loop
        // over it directly.
        return re ? find_all(text, *re, check) : LirnValue::make_list();
    }
    if (name == "replace") {
        if (args.size() < 2) return LirnValue::make_string(text);
        std::string pattern = to_string(args[0]);
        std::string repl = to_string(args[1]);
        std::shared_ptr<const Regex> re = Regex::compile(pattern);
        // A pattern that isn't a valid regex is replaced as literal text, whereas sub returns the
        // text unchanged.
        if (!re) return LirnValue::make_string(replace_literal(text, pattern, repl));
        // INT32_MAX serves as "no limit". The replacement goes through substitute with the match
        // at hand, whereas sub inserts its text as written.
        return LirnValue::make_string(replace_matches(text, *re, INT32_MAX, check, [&](const RegexMatch& m) {
            return re->substitute(repl, text, m);
        }));
    }
    if (name == "split") {
        // The default separator is one space, not a run of blanks: "a  b" with two spaces gives
        // "a", an empty string and "b".
        return split(text, args.empty() ? std::string(" ") : to_string(args[0]), check);
    }
    if (name == "test" || name == "matches") {
        std::shared_ptr<const Regex> re = args.empty() ? nullptr : compile(args[0]);
        RegexMatch m;
        return LirnValue::make_bool(re && re->search(text, check, m));
    }
    if (name == "sub") {
        if (args.size() < 2) return LirnValue::make_string(text);
        std::shared_ptr<const Regex> re = compile(args[0]);
        if (!re) return LirnValue::make_string(text);
        std::string repl = to_string(args[1]);
        // Replaces just the first match unless a count is given; a count of zero or less leaves
        // the text unchanged.
        int32_t count = args.size() > 2 ? count_of(args[2]) : 1;
        return LirnValue::make_string(replace_matches(text, *re, count, check, [&](const RegexMatch&) { return repl; }));
    }
    return std::nullopt;
}

// Takes no arguments, so any the script passes are evaluated by eval_method and then ignored.
// Names not listed here go back to eval_method, which still offers upper and lower on the number's
// text form.
std::optional<LirnValue> number_method(const std::string& name, double number) {
    if (name == "tostr" || name == "str") return LirnValue::make_string(number_to_string(number));
    if (name == "abs") return LirnValue::make_number(std::fabs(number));
    if (name == "floor") return LirnValue::make_number(round_toward(number, false));
    if (name == "ceil") return LirnValue::make_number(round_toward(number, true));
    // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    if (name == "round") return LirnValue::make_number(std::round(number));
    return std::nullopt;
}

}  // namespace lirn
