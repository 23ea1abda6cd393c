// Regular expressions over PCRE2's 8-bit library, with ECMAScript meaning.
//
// Texts are matched byte by byte (no UTF mode), as the string methods count
// bytes. Options bring PCRE2 to ECMAScript: `$` only at the very end, `.`
// stops at CR as well as LF, `\u` escapes, `[]` and `[^]`, and a
// back-reference to a group that took no part matching the empty text.
//
// Matching never holds the thread for long without a check: every pattern is
// compiled with automatic callouts, and every few thousand callouts the
// caller's check runs; the unanchored search is cut into slices of start
// positions (PCRE2's offset limit), so scanning a long text checks as well.
// Matching takes no native stack beyond a fixed amount: the JIT backtracks on
// a stack of its own, and the interpreter (used where the JIT cannot compile a
// pattern) on the heap. A match deeper than either allows is an error; it is
// not rerun elsewhere, since growing the interpreter's frames copies them
// without a check in between.
#include "runtime/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "core/signals.h"

namespace lirn {

namespace {

constexpr uint32_t kCompileOptions = PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF |
                                     PCRE2_ALLOW_EMPTY_CLASS | PCRE2_AUTO_CALLOUT | PCRE2_USE_OFFSET_LIMIT;
// Callouts between two checks: far below a millisecond of matching.
constexpr uint32_t kCalloutsPerCheck = 4096;
// Start positions one match call may try before the search checks and goes on.
constexpr size_t kStartSlice = 64 * 1024;
constexpr size_t kJitStackBytes = size_t{64} << 20;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr size_t kCachedPatterns = 32;

struct CalloutState {
    const MatchCheck* check;
    uint32_t count = 0;
    std::exception_ptr error;
};

int on_callout(pcre2_callout_block*, void* data) {
    auto* state = static_cast<CalloutState*>(data);
    if (++state->count % kCalloutsPerCheck != 0 || !*state->check) return 0;
    try {
        (*state->check)();
    } catch (...) {
        state->error = std::current_exception();
        return PCRE2_ERROR_CALLOUT;
    }
    return 0;
}

// One thread's match context and JIT stack, reused by every match on that thread.
class ThreadMatcher {
public:
    ThreadMatcher()
        : context_(pcre2_match_context_create(nullptr)),
          stack_(pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr)) {
        if (!context_) return;
        if (stack_) pcre2_jit_stack_assign(context_, nullptr, stack_);
        // Deadlines bound the work; these two bound only memory.
        pcre2_set_match_limit(context_, UINT32_MAX);
        pcre2_set_heap_limit(context_, kHeapLimitKiB);
    }
    ~ThreadMatcher() {
        pcre2_jit_stack_free(stack_);
        pcre2_match_context_free(context_);
    }
    ThreadMatcher(const ThreadMatcher&) = delete;
    ThreadMatcher& operator=(const ThreadMatcher&) = delete;

    pcre2_match_context* context() {
        if (!context_) throw RaiseSignal{"MemoryError: cannot allocate a regular expression matcher"};
        return context_;
    }

private:
    pcre2_match_context* context_;
    pcre2_jit_stack* stack_;
};

pcre2_match_context* thread_context() {
    thread_local ThreadMatcher matcher;
    return matcher.context();
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

struct Regex::Code {
    pcre2_code* compiled = nullptr;
    size_t groups = 0;  // capturing groups, the whole match not counted
    std::vector<std::pair<std::string, size_t>> names;

    ~Code() { pcre2_code_free(compiled); }
};

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}

Regex::~Regex() = default;

std::shared_ptr<const Regex> Regex::compile(const std::string& pattern) {
    // Recently used patterns of this thread, most recent last; rejected ones are kept as null.
    thread_local std::vector<std::pair<std::string, std::shared_ptr<const Regex>>> cache;
    auto hit = std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.first == pattern; });
    if (hit != cache.end()) {
        std::rotate(hit, hit + 1, cache.end());
        return cache.back().second;
    }

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) throw RaiseSignal{"MemoryError: cannot allocate a regular expression compiler"};
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    auto code = std::make_unique<Code>();
    code->compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions,
                                   &error, &error_offset, context);
    pcre2_compile_context_free(context);

    std::shared_ptr<const Regex> regex;
    if (code->compiled) {
        // Without the JIT (unsupported pattern or platform) the interpreter matches alike.
        pcre2_jit_compile(code->compiled, PCRE2_JIT_COMPLETE);
        uint32_t groups = 0, name_count = 0, entry_size = 0;
        PCRE2_SPTR table = nullptr;
        pcre2_pattern_info(code->compiled, PCRE2_INFO_CAPTURECOUNT, &groups);
        pcre2_pattern_info(code->compiled, PCRE2_INFO_NAMECOUNT, &name_count);
        pcre2_pattern_info(code->compiled, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
        pcre2_pattern_info(code->compiled, PCRE2_INFO_NAMETABLE, &table);
        code->groups = groups;
        for (uint32_t i = 0; i < name_count; ++i) {
            PCRE2_SPTR entry = table + size_t{i} * entry_size;
            code->names.emplace_back(reinterpret_cast<const char*>(entry + 2), size_t{entry[0]} << 8 | entry[1]);
        }
        regex.reset(new Regex(std::move(code)));
    }
    if (cache.size() == kCachedPatterns) cache.erase(cache.begin());
    cache.emplace_back(pattern, regex);
    return regex;
}

bool Regex::search_from(const std::string& text, size_t from, const MatchCheck& check, RegexMatch& found) const {
    pcre2_match_context* context = thread_context();
    CalloutState state{&check, 0, nullptr};
    pcre2_set_callout(context, on_callout, &state);
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(code_->compiled, nullptr));
    if (!data) throw RaiseSignal{"MemoryError: cannot allocate regular expression match data"};
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    for (size_t start = from;;) {
        const size_t last_start = std::min(text.size(), start + kStartSlice);
        pcre2_set_offset_limit(context, last_start);
        int rc = pcre2_match(code_->compiled, subject, text.size(), start, 0, data.get(), context);
        if (state.error) std::rethrow_exception(state.error);
        if (rc > 0) break;
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
            throw RaiseSignal{"RegexError: match needs too much memory"};
        }
        if (rc != PCRE2_ERROR_NOMATCH) throw RaiseSignal{"RegexError: " + error_text(rc)};
        if (last_start == text.size()) return false;
        if (check) check();
        start = last_start + 1;
    }
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
    found.groups.assign(code_->groups + 1, {RegexMatch::kUnset, RegexMatch::kUnset});
    for (size_t i = 0; i <= code_->groups; ++i) {
        if (offsets[2 * i] != PCRE2_UNSET) found.groups[i] = {offsets[2 * i], offsets[2 * i + 1]};
    }
    return true;
}

bool Regex::search(const std::string& text, const MatchCheck& check, RegexMatch& found) const {
    return search_from(text, 0, check, found);
}

void Regex::for_each_match(const std::string& text, const MatchCheck& check,
                           const std::function<bool(const RegexMatch&)>& visit) const {
    RegexMatch match;
    for (size_t from = 0; from <= text.size() && search_from(text, from, check, match);) {
        if (!visit(match)) return;
        from = match.empty() ? match.end() + 1 : match.end();
    }
}

size_t Regex::group_named(std::string_view name) const {
    for (const auto& [group_name, number] : code_->names) {
        if (group_name == name) return number;
    }
    return 0;
}

std::string Regex::substitute(const std::string& replacement, const std::string& text,
                              const RegexMatch& match) const {
    std::string out;
    auto append_group = [&](size_t group) {
        const auto [begin, end] = match.groups[group];
        if (begin != RegexMatch::kUnset) out.append(text, begin, end - begin);
    };
    for (size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        const char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
        if (c != '$' || i + 1 == replacement.size()) {
            out += c;
        } else if (next == '$') {
            out += '$';
            ++i;
        } else if (next == '&') {
            append_group(0);
            ++i;
        } else if (next == '`') {
            out.append(text, 0, match.begin());
            ++i;
        } else if (next == '\'') {
            out.append(text, match.end());
            ++i;
        } else if (is_digit(next)) {
            // Two digits name a group when there are that many; otherwise one digit does.
            size_t digits = 1, group = static_cast<size_t>(next - '0');
            if (i + 2 < replacement.size() && is_digit(replacement[i + 2])) {
                size_t two = group * 10 + static_cast<size_t>(replacement[i + 2] - '0');
                if (two <= code_->groups) {
                    digits = 2;
                    group = two;
                }
            }
            if (group >= 1 && group <= code_->groups) {
                append_group(group);
            } else {
                out.append(replacement, i, 1 + digits);
            }
            i += digits;
        } else if (next == '<' && !code_->names.empty() && replacement.find('>', i + 2) != std::string::npos) {
            size_t close = replacement.find('>', i + 2);
            if (size_t group = group_named(std::string_view(replacement).substr(i + 2, close - i - 2))) {
                append_group(group);
            }
            i = close;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace lirn
