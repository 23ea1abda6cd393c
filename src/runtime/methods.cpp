// The method catalogues of lists, strings and numbers.
#include "runtime/methods.h"

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>

#include "runtime/signals.h"

namespace lirn {

namespace {

const LirnValue kNull;

// The standard regex engine recurses once per character of the text, so a long
// text would run off the end of an ordinary stack. Longer texts are matched on
// a thread with a large stack (reserved, touched only as deep as it goes), and
// texts beyond kMaxRegexText are refused with an error instead.
constexpr size_t kInlineRegexText = 4096;
constexpr size_t kMaxRegexText = 256 * 1024;
constexpr size_t kRegexStackBytes = size_t{1} << 30;

struct RegexJob {
    const std::function<LirnValue()>* work;
    LirnValue result;
    std::exception_ptr error;
};

extern "C" void* run_regex_job(void* argument) {
    auto* job = static_cast<RegexJob*>(argument);
    try {
        job->result = (*job->work)();
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

LirnValue with_regex_stack(const std::string& text, const std::function<LirnValue()>& work) {
    if (text.size() <= kInlineRegexText) return work();
    if (text.size() > kMaxRegexText) {
        throw RaiseSignal{"RegexError: text of " + std::to_string(text.size()) +
                          " bytes is too long for a regular expression"};
    }
    RegexJob job{&work, {}, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kRegexStackBytes);
    pthread_t thread;
    int status = pthread_create(&thread, &attributes, run_regex_job, &job);
    pthread_attr_destroy(&attributes);
    if (status != 0) throw RaiseSignal{"RegexError: cannot start the matcher thread"};
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
    return std::move(job.result);
}

const LirnValue& arg_at(const MethodArgs& args, size_t i) { return i < args.size() ? args[i] : kNull; }

int32_t count_of(const LirnValue& value) { return saturating_cast<int32_t>(std::trunc(value.number)); }

// A pattern the regex compiler rejects is a result for every method, never an error.
std::optional<std::regex> compile(const std::string& pattern) {
    try {
        return std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

LirnValue to_int(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return LirnValue();
    return LirnValue::make_number(static_cast<double>(parsed));
}

LirnValue to_float(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(start, &end);
    if (end == start || errno == ERANGE) return LirnValue();
    return LirnValue::make_number(parsed);
}

LirnValue find_all(const std::string& text, const std::string& pattern) {
    LirnValue result = LirnValue::make_list();
    std::optional<std::regex> re = compile(pattern);
    if (!re) return result;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it) {
        result.items.push_back(LirnValue::make_string(it->str()));
    }
    return result;
}

std::string replace_literal(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

LirnValue split(const std::string& text, const std::string& sep) {
    LirnValue result = LirnValue::make_list();
    std::optional<std::regex> re = compile(sep);
    if (!re) {
        // Literal fallback: every piece before each occurrence, then the remainder.
        size_t pos = 0;
        if (!sep.empty()) {
            for (size_t hit; (hit = text.find(sep, pos)) != std::string::npos; pos = hit + sep.size()) {
                result.items.push_back(LirnValue::make_string(text.substr(pos, hit - pos)));
            }
        }
        result.items.push_back(LirnValue::make_string(text.substr(pos)));
        return result;
    }
    size_t pos = 0;
    bool matched = false;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it) {
        size_t at = static_cast<size_t>(it->position());
        if (it->length() == 0 && at >= text.size()) break;
        matched = true;
        result.items.push_back(LirnValue::make_string(text.substr(pos, at - pos)));
        pos = at + static_cast<size_t>(it->length());
    }
    if (!matched) {
        result.items.push_back(LirnValue::make_string(text));
    } else if (pos < text.size()) {
        result.items.push_back(LirnValue::make_string(text.substr(pos)));
    }
    return result;
}

LirnValue sub(const std::string& text, const std::string& pattern, const std::string& repl, int32_t count) {
    std::optional<std::regex> re = compile(pattern);
    if (!re || count <= 0) return LirnValue::make_string(text);
    std::string out;
    size_t pos = 0;
    int32_t done = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *re);
         it != std::sregex_iterator() && done < count; ++it, ++done) {
        size_t at = static_cast<size_t>(it->position());
        out.append(text, pos, at - pos);
        out += repl;
        pos = at + static_cast<size_t>(it->length());
    }
    out.append(text, pos, std::string::npos);
    return LirnValue::make_string(out);
}

// floor/ceil leave values they cannot change (huge, infinite, NaN) as they are.
double round_toward(double number, bool up) {
    if (!std::isfinite(number) || std::fabs(number) >= 4503599627370496.0) return number;
    return up ? std::ceil(number) : std::floor(number);
}

}  // namespace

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

std::optional<LirnValue> list_method(const std::string& name, const LirnValue& list, const MethodArgs& args) {
    const auto& items = list.items;
    if (name == "append") {
        LirnValue copy = list;
        copy.items.push_back(arg_at(args, 0));
        return copy;
    }
    if (name == "pop") return LirnValue();
    if (name == "length" || name == "size" || name == "len") {
        return LirnValue::make_number(static_cast<double>(items.size()));
    }
    if (name == "contains" || name == "includes") {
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

std::optional<LirnValue> string_method(const std::string& name, const std::string& text, const MethodArgs& args) {
    if (name == "find" || name == "index") {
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
        int32_t times = args.empty() ? 1 : count_of(args[0]);
        std::string out;
        // Refuse a repetition the process could never hold instead of dying mid-way.
        if (times > 0 && text.size() * static_cast<size_t>(times) > (size_t{1} << 28)) {
            throw RaiseSignal{"MemoryError: repeat result too large"};
        }
        for (int32_t i = 0; i < times; ++i) out += text;
        return LirnValue::make_string(out);
    }
    if (name == "toint") return to_int(text);
    if (name == "tofloat") return to_float(text);
    if (name == "match") {
        if (args.empty()) return LirnValue();
        std::optional<std::regex> re = compile(to_string(args[0]));
        if (!re) return LirnValue();
        return with_regex_stack(text, [&] {
            std::smatch found;
            return std::regex_search(text, found, *re) ? LirnValue::make_string(found.str()) : LirnValue();
        });
    }
    if (name == "find_all") {
        if (args.empty()) return LirnValue::make_list();
        return with_regex_stack(text, [&] { return find_all(text, to_string(args[0])); });
    }
    if (name == "replace") {
        if (args.size() < 2) return LirnValue::make_string(text);
        std::string pattern = to_string(args[0]);
        std::string repl = to_string(args[1]);
        std::optional<std::regex> re = compile(pattern);
        if (!re) return LirnValue::make_string(replace_literal(text, pattern, repl));
        return with_regex_stack(text, [&] { return LirnValue::make_string(std::regex_replace(text, *re, repl)); });
    }
    if (name == "split") {
        std::string sep = args.empty() ? std::string(" ") : to_string(args[0]);
        return with_regex_stack(text, [&] { return split(text, sep); });
    }
    if (name == "test" || name == "matches") {
        if (args.empty()) return LirnValue::make_bool(false);
        std::optional<std::regex> re = compile(to_string(args[0]));
        if (!re) return LirnValue::make_bool(false);
        return with_regex_stack(text, [&] { return LirnValue::make_bool(std::regex_search(text, *re)); });
    }
    if (name == "sub") {
        if (args.size() < 2) return LirnValue::make_string(text);
        int32_t count = args.size() > 2 ? count_of(args[2]) : 1;
        return with_regex_stack(text, [&] { return sub(text, to_string(args[0]), to_string(args[1]), count); });
    }
    return std::nullopt;
}

std::optional<LirnValue> number_method(const std::string& name, double number) {
    if (name == "tostr" || name == "str") return LirnValue::make_string(number_to_string(number));
    if (name == "abs") return LirnValue::make_number(std::fabs(number));
    if (name == "floor") return LirnValue::make_number(round_toward(number, false));
    if (name == "ceil") return LirnValue::make_number(round_toward(number, true));
    if (name == "round") return LirnValue::make_number(std::round(number));
    return std::nullopt;
}

}  // namespace lirn
