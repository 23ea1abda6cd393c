// The method catalogues of lists, strings and numbers.
#include "runtime/methods.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <array>

#include "runtime/regex.h"
#include "core/signals.h"

namespace lirn {

namespace {

// Implements the built-in methods of lists, strings and numbers as plain functions and maps each
// method id to them through one constant table. A caller asks method_kinds for an id's entry,
// picks the function for its receiver's kind, and must handle a null pointer where that kind lacks
// the method. The functions take the receiver as const and return new values; changing a
// variable's list in place is left to the caller. Long text scans take a check callback that they
// call or pass to the regex engine, so the caller can interrupt them. This shared null stands in
// for absent arguments.
const LirnValue kNull;

// Returns a reference, either into the caller's arguments or to the static null, so it is valid
// only as long as those arguments are.
const LirnValue& arg_at(MethodArgs args, size_t i) { return i < args.size() ? args[i] : kNull; }

// The fraction is dropped toward zero before the narrowing: 2.9 counts as 2 and -2.9 as -2.
int32_t count_of(const LirnValue& value) { return saturating_cast<int32_t>(std::trunc(value.number())); }

// A pattern the regex compiler rejects is a result for every method, never an error.
std::shared_ptr<const Regex> compile(const LirnValue& pattern) { return Regex::compile(to_string(pattern)); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Blank-only text is handled by the loop bounds: begin runs up to end, the second loop has nothing
// left, and the result is empty. For "  a " with both sides, begin is 2 and end is 3, giving "a".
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

// Reads a leading decimal integer and ignores what follows: "42abc" gives 42 and "3.9" gives 3.
// Text with no leading number gives null.
LirnValue to_int(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would make a good
    // number look out of range.
    errno = 0;
    long long parsed = std::strtoll(start, &end, 10);
    // The result is held to 32 bits although numbers are stored as doubles: "3000000000" parses
    // but gives null.
    if (end == start || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return LirnValue();
    return LirnValue::make_number(static_cast<double>(parsed));
}

// Like to_int, takes the longest numeric prefix, so "3.5kg" gives 3.5. Text without one, or a
// value beyond a double's range such as "1e999", gives null.
LirnValue to_float(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(start, &end);
    if (end == start || errno == ERANGE) return LirnValue();
    return LirnValue::make_number(parsed);
}

LirnValue find_all(const std::string& text, const Regex& re, const MatchCheck& check) {
    LirnValue result = LirnValue::make_list();
    re.for_each_match(text, check, [&](const RegexMatch& m) {
        result.mut_items().push_back(LirnValue::make_string(text.substr(m.begin(), m.end() - m.begin())));
        // Returning true asks for the next match; the callbacks in split and replace_matches
        // return false to stop early.
        return true;
    });
    return result;
}

// Occurrences found between two checks of the caller's control.
constexpr size_t kOccurrencesPerCheck = 4096;

// A pattern holding none of the characters that mean something in a pattern matches exactly its
// own text: a plain search finds the same matches as the regular expression would.
bool matches_only_itself(const std::string& pattern) {
    // An empty pattern is refused here because it can match between characters, which the literal
    // helpers do not do; it goes to the regex compiler instead.
    return !pattern.empty() && pattern.find_first_of("\\^$.|?*+()[]{}") == std::string::npos;
}

// Every occurrence of `from`, left to right, replaced by `to` taken literally.
std::string replace_literal(const std::string& text, const std::string& from, const std::string& to,
                            const MatchCheck& check) {
    // An empty `from` would be found at pos forever, since pos would advance by zero.
    if (from.empty()) return text;
    std::string out;
    size_t pos = 0, found = 0;
    // The search resumes after the occurrence in the source text, so matches do not overlap and
    // inserted text is not searched again: replacing "aa" with "a" in "aaa" gives "aa".
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        if (++found % kOccurrencesPerCheck == 0) check();
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// The pieces of `text` between the occurrences of `sep`; the remainder after the last one is
// added when `keep_empty_rest` or when it is not empty. False when `sep` does not occur.
bool split_literal(const std::string& text, const std::string& sep, bool keep_empty_rest, const MatchCheck& check,
                   LirnValue::ListItems& pieces) {
    size_t pos = 0, found = 0;
    // An empty separator would never advance, so the loop is skipped; the text then stays one
    // piece and the result is false.
    if (!sep.empty()) {
        for (size_t hit; (hit = text.find(sep, pos)) != std::string::npos; pos = hit + sep.size()) {
            if (++found % kOccurrencesPerCheck == 0) check();
            pieces.push_back(LirnValue::make_string(text.substr(pos, hit - pos)));
        }
    }
    // For "a,b," split at ",", pos ends at the text's size: keep_empty_rest adds a final "" after
    // "a" and "b", otherwise the list stops at "b".
    if (keep_empty_rest || pos < text.size()) pieces.push_back(LirnValue::make_string(text.substr(pos)));
    return found > 0;
}

// Splits by one of three routes: a literal search when the separator has no special characters,
// the regex when it compiles, and a literal search again when it does not. Only the last keeps an
// empty piece at the end.
LirnValue split(const std::string& text, const std::string& sep, const MatchCheck& check) {
    LirnValue result = LirnValue::make_list();
    if (matches_only_itself(sep)) {
        // As the expression splits: the remainder after the last match only when not empty,
        // and the whole text when nothing matched.
        if (!split_literal(text, sep, false, check, result.mut_items())) {
            // With no separator found, a non-empty text has already been added as the remainder
            // but an empty one has not. Assigning one element covers both, so splitting "" gives a
            // list holding "".
            result.mut_items().assign(1, LirnValue::make_string(text));
        }
        return result;
    }
    std::shared_ptr<const Regex> re = Regex::compile(sep);
    if (!re) {
        // A rejected pattern splits literally: every piece before each occurrence, then the remainder.
        split_literal(text, sep, true, check, result.mut_items());
        return result;
    }
    size_t pos = 0;
    bool matched = false;
    re->for_each_match(text, check, [&](const RegexMatch& m) {
        // An empty match at the end of the text would cut off the remainder as a piece of its own,
        // so the walk stops there. With empty matches at 0, 1 and 2 in "ab", the pieces are "" and
        // "a", and the code below adds "b".
        if (m.empty() && m.begin() >= text.size()) return false;
        matched = true;
        result.mut_items().push_back(LirnValue::make_string(text.substr(pos, m.begin() - pos)));
        pos = m.end();
        return true;
    });
    // A flag is needed because pos cannot tell: an empty match at 0 leaves it at 0, just as no
    // match does.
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
    // The callback replaces first and counts afterwards, so a count of zero would still replace
    // one match without this exit.
    if (count <= 0) return text;
    re.for_each_match(text, check, [&](const RegexMatch& m) {
        out.append(text, pos, m.begin() - pos);
        out += expand(m);
        pos = m.end();
        // Stops once `count` matches are done; the append below then copies the rest unchanged.
        // Replacing "a" by "b" in "aaa" with a count of 2 gives "bba".
        return ++done < count;
    });
    out.append(text, pos, std::string::npos);
    return out;
}

// floor/ceil leave values they cannot change (huge, infinite, NaN) as they are.
double round_toward(double number, bool up) {
    // The bound is 2^52: from there up a double has no fractional bits, so the value is already
    // whole.
    if (!std::isfinite(number) || std::fabs(number) >= 4503599627370496.0) return number;
    return up ? std::ceil(number) : std::floor(number);
}

}  // namespace

// Works on the by-value copy, byte by byte. Only a to z change, whatever the locale, so the bytes
// of multi-byte UTF-8 characters stay intact and the length is the same.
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

namespace {

// Lists.

LirnValue list_append(const LirnValue& list, MethodArgs args) {
    // Appends to a copy, leaving the receiver as it was. Fiber::eval_method handles a list held by
    // a variable before it consults this entry, so this serves lists such as a literal or a call's
    // result.
    LirnValue copy = list;
    copy.mut_items().push_back(arg_at(args, 0));
    return copy;
}

LirnValue list_pop(const LirnValue&, MethodArgs) { return LirnValue(); }

LirnValue list_length(const LirnValue& list, MethodArgs) {
    return LirnValue::make_number(static_cast<double>(list.items().size()));
}

// A linear scan that stops at the first equal item. A call without an argument is false, not a
// search for null.
LirnValue list_contains(const LirnValue& list, MethodArgs args) {
    if (args.empty()) return LirnValue::make_bool(false);
    for (const LirnValue& item : list.items()) {
        if (values_equal(item, args[0])) return LirnValue::make_bool(true);
    }
    return LirnValue::make_bool(false);
}

LirnValue list_join(const LirnValue& list, MethodArgs args) {
    const auto& items = list.items();
    std::string sep = args.empty() ? "" : to_string(args[0]);
    std::string out;
    // Strings, the usual items, give the result's size up front.
    size_t size = items.empty() ? 0 : sep.size() * (items.size() - 1);
    for (const LirnValue& item : items) size += item.s().size();
    out.reserve(size);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        append_display(out, items[i]);
    }
    return LirnValue::make_string(std::move(out));
}

LirnValue list_first(const LirnValue& list, MethodArgs) {
    // front() on an empty vector is undefined, hence the test; an empty list gives null, as it
    // does in list_last.
    return list.items().empty() ? LirnValue() : list.items().front();
}

LirnValue list_last(const LirnValue& list, MethodArgs) { return list.items().empty() ? LirnValue() : list.items().back(); }

LirnValue list_reverse(const LirnValue& list, MethodArgs) {
    return LirnValue::make_list(LirnValue::ListItems(list.items().rbegin(), list.items().rend()));
}

LirnValue list_isempty(const LirnValue& list, MethodArgs) { return LirnValue::make_bool(list.items().empty()); }

// Strings.

LirnValue string_find(const std::string& text, MethodArgs args, const MatchCheck&) {
    if (args.empty()) return LirnValue::make_number(-1);
    // The position is a byte offset, not a character index: in UTF-8, "x" in "éx" is found at 2.
    // An empty needle is found at 0.
    size_t at = text.find(to_string(args[0]));
    return LirnValue::make_number(at == std::string::npos ? -1 : static_cast<double>(at));
}

LirnValue string_contains(const std::string& text, MethodArgs args, const MatchCheck&) {
    return LirnValue::make_bool(!args.empty() && text.find(to_string(args[0])) != std::string::npos);
}

LirnValue has_part_at(const std::string& text, MethodArgs args, bool at_start) {
    if (args.empty()) return LirnValue::make_bool(false);
    std::string part = to_string(args[0]);
    // Without this test the subtraction below would wrap for a part longer than the text. For
    // "hello" ending in "lo" the comparison starts at 5 - 2 = 3; an empty part matches at either
    // end.
    if (part.size() > text.size()) return LirnValue::make_bool(false);
    size_t at = at_start ? 0 : text.size() - part.size();
    return LirnValue::make_bool(text.compare(at, part.size(), part) == 0);
}

LirnValue string_startswith(const std::string& text, MethodArgs args, const MatchCheck&) {
    return has_part_at(text, args, true);
}

LirnValue string_endswith(const std::string& text, MethodArgs args, const MatchCheck&) {
    return has_part_at(text, args, false);
}

LirnValue string_strip(const std::string& text, MethodArgs, const MatchCheck&) {
    return LirnValue::make_string(strip(text, true, true));
}

LirnValue string_lstrip(const std::string& text, MethodArgs, const MatchCheck&) {
    return LirnValue::make_string(strip(text, true, false));
}

LirnValue string_rstrip(const std::string& text, MethodArgs, const MatchCheck&) {
    return LirnValue::make_string(strip(text, false, true));
}

LirnValue string_upper(const std::string& text, MethodArgs, const MatchCheck&) {
    return LirnValue::make_string(ascii_upper(text));
}

LirnValue string_lower(const std::string& text, MethodArgs, const MatchCheck&) {
    return LirnValue::make_string(ascii_lower(text));
}

LirnValue string_isempty(const std::string& text, MethodArgs, const MatchCheck&) {
    return LirnValue::make_bool(text.empty());
}

LirnValue string_length(const std::string& text, MethodArgs, const MatchCheck&) {
    // Counts bytes, in line with the offsets string_find gives.
    return LirnValue::make_number(static_cast<double>(text.size()));
}

LirnValue string_repeat(const std::string& text, MethodArgs args, const MatchCheck&) {
    // A missing count means once; zero or a negative count gives an empty string, since the loop
    // below does not run.
    int32_t times = args.empty() ? 1 : count_of(args[0]);
    std::string out;
    // Refuse a repetition the process could never hold instead of dying mid-way.
    if (times > 0 && text.size() * static_cast<size_t>(times) > (size_t{1} << 28)) {
        // The limit itself is allowed: 2^20 bytes repeated 256 times make exactly 2^28 and pass,
        // while 257 times raises. Testing times > 0 first keeps a negative count from becoming a
        // huge size_t.
        throw RaiseSignal{"MemoryError: repeat result too large"};
    }
    for (int32_t i = 0; i < times; ++i) out += text;
    return LirnValue::make_string(std::move(out));
}

LirnValue string_toint(const std::string& text, MethodArgs, const MatchCheck&) { return to_int(text); }

LirnValue string_tofloat(const std::string& text, MethodArgs, const MatchCheck&) { return to_float(text); }

LirnValue string_match(const std::string& text, MethodArgs args, const MatchCheck& check) {
    std::shared_ptr<const Regex> re = args.empty() ? nullptr : compile(args[0]);
    RegexMatch m;
    // Null covers a missing argument, a rejected pattern and no match. A pattern that matches the
    // empty string gives "" instead, so the two cases stay distinct.
    if (!re || !re->search(text, check, m)) return LirnValue();
    return LirnValue::make_string(text.substr(m.begin(), m.end() - m.begin()));
}

LirnValue string_find_all(const std::string& text, MethodArgs args, const MatchCheck& check) {
    std::shared_ptr<const Regex> re = args.empty() ? nullptr : compile(args[0]);
    // The result is a list in every case, so a script can loop over it without a null test.
    return re ? find_all(text, *re, check) : LirnValue::make_list();
}

LirnValue string_replace(const std::string& text, MethodArgs args, const MatchCheck& check) {
    if (args.size() < 2) return LirnValue::make_string(text);
    std::string pattern = to_string(args[0]);
    std::string repl = to_string(args[1]);
    // A replacement without `$` inserts itself whatever the match, as the fallback does.
    if (matches_only_itself(pattern) && repl.find('$') == std::string::npos) {
        return LirnValue::make_string(replace_literal(text, pattern, repl, check));
    }
    std::shared_ptr<const Regex> re = Regex::compile(pattern);
    // A rejected pattern is replaced as literal text, and any `$` in the replacement goes in as
    // written.
    if (!re) return LirnValue::make_string(replace_literal(text, pattern, repl, check));
    // INT32_MAX stands for no limit. Each match expands the replacement through substitute, which
    // is why only a replacement containing `$` forces a plain pattern onto this slower route.
    return LirnValue::make_string(replace_matches(text, *re, INT32_MAX, check, [&](const RegexMatch& m) {
        return re->substitute(repl, text, m);
    }));
}

LirnValue string_split(const std::string& text, MethodArgs args, const MatchCheck& check) {
    // The default is one space, not a run of blanks: "a  b" gives "a", "" and "b".
    return split(text, args.empty() ? std::string(" ") : to_string(args[0]), check);
}

LirnValue string_test(const std::string& text, MethodArgs args, const MatchCheck& check) {
    std::shared_ptr<const Regex> re = args.empty() ? nullptr : compile(args[0]);
    RegexMatch m;
    return LirnValue::make_bool(re && re->search(text, check, m));
}

LirnValue string_sub(const std::string& text, MethodArgs args, const MatchCheck& check) {
    if (args.size() < 2) return LirnValue::make_string(text);
    std::shared_ptr<const Regex> re = compile(args[0]);
    // Unlike string_replace, a rejected pattern leaves the text unchanged, with no literal
    // fallback.
    if (!re) return LirnValue::make_string(text);
    std::string repl = to_string(args[1]);
    // Only the first match is replaced unless a third argument says otherwise; zero or less
    // returns the text as it is. The replacement is inserted verbatim, so `$` has no meaning here,
    // unlike in string_replace.
    int32_t count = args.size() > 2 ? count_of(args[2]) : 1;
    return LirnValue::make_string(replace_matches(text, *re, count, check, [&](const RegexMatch&) { return repl; }));
}

// Numbers.

LirnValue number_tostr(double number, MethodArgs) { return LirnValue::make_string(number_to_string(number)); }

LirnValue number_abs(double number, MethodArgs) { return LirnValue::make_number(std::fabs(number)); }

LirnValue number_floor(double number, MethodArgs) { return LirnValue::make_number(round_toward(number, false)); }

LirnValue number_ceil(double number, MethodArgs) { return LirnValue::make_number(round_toward(number, true)); }

// std::round sends halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
LirnValue number_round(double number, MethodArgs) { return LirnValue::make_number(std::round(number)); }

using Table = std::array<MethodKinds, static_cast<size_t>(MethodId::Count)>;

constexpr Table method_table() {
    // Value initialization leaves each function pointer null, and that null is how a caller learns
    // that a kind lacks the method. A new method needs its id in MethodId and an assignment below.
    Table table{};
    auto on = [&table](MethodId id) -> MethodKinds& { return table[static_cast<size_t>(id)]; };
    on(MethodId::Append).list = list_append;
    on(MethodId::Pop).list = list_pop;
    on(MethodId::Join).list = list_join;
    on(MethodId::First).list = list_first;
    on(MethodId::Last).list = list_last;
    on(MethodId::Reverse).list = list_reverse;
    // Synonyms share one function per kind, so they cannot drift apart.
    for (MethodId id : {MethodId::Length, MethodId::Len, MethodId::Size}) {
        on(id).list = list_length;
        on(id).string = string_length;
    }
    for (MethodId id : {MethodId::Contains, MethodId::Includes}) {
        on(id).list = list_contains;
        on(id).string = string_contains;
    }
    for (MethodId id : {MethodId::IsEmpty, MethodId::Empty}) {
        on(id).list = list_isempty;
        on(id).string = string_isempty;
    }
    on(MethodId::Find).string = string_find;
    on(MethodId::Index).string = string_find;
    on(MethodId::StartsWith).string = string_startswith;
    on(MethodId::EndsWith).string = string_endswith;
    on(MethodId::Strip).string = string_strip;
    on(MethodId::Trim).string = string_strip;
    on(MethodId::LStrip).string = string_lstrip;
    on(MethodId::RStrip).string = string_rstrip;
    on(MethodId::Upper).string = string_upper;
    on(MethodId::Lower).string = string_lower;
    on(MethodId::Repeat).string = string_repeat;
    on(MethodId::ToInt).string = string_toint;
    on(MethodId::ToFloat).string = string_tofloat;
    on(MethodId::Match).string = string_match;
    on(MethodId::FindAll).string = string_find_all;
    on(MethodId::Replace).string = string_replace;
    on(MethodId::Split).string = string_split;
    on(MethodId::Test).string = string_test;
    on(MethodId::Matches).string = string_test;
    on(MethodId::Sub).string = string_sub;
    on(MethodId::ToStr).number = number_tostr;
    on(MethodId::Str).number = number_tostr;
    on(MethodId::Abs).number = number_abs;
    on(MethodId::Floor).number = number_floor;
    on(MethodId::Ceil).number = number_ceil;
    on(MethodId::Round).number = number_round;
    return table;
}

// constinit makes the compiler reject a table that needs run-time initialization, so it is ready
// before any dynamic initializer in another unit could ask for it.
constinit const Table kMethodTable = method_table();

}  // namespace

// The index is not range-checked: the id must be below MethodId::Count. The reference is to static
// storage and stays valid for the whole run.
const MethodKinds& method_kinds(MethodId id) { return kMethodTable[static_cast<size_t>(id)]; }

}  // namespace lirn
