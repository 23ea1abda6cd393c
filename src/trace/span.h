// A finished span of a run's trace and its JSON-lines form, written by the tracer and read back by `lirn trace`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirn {

using SpanValue = std::variant<std::string, int64_t, double>;

struct SpanAttribute {
    std::string key;
    SpanValue value;
};

struct Span {
    std::string trace_id;   // 32 hex digits
    std::string span_id;    // 16 hex digits
    std::string parent_id;  // empty for the run's root span
    std::string name;
    std::string kind;  // run, flow, agent, task, model, parallel, branch, module, sleep, ...
    std::string lane;  // the thread of work: "main" or a branch path such as "branch 2.1"
    int64_t start_ns = 0;  // since the epoch
    int64_t end_ns = 0;
    bool failed = false;
    std::string error;
    std::string file;
    int line = 0;
    std::vector<SpanAttribute> attributes;

    void set(std::string_view key, SpanValue value);
    const SpanValue* find(std::string_view key) const;
};

// One line of the trace file, newline included. Times are decimal strings: nanoseconds since
// the epoch exceed what a JSON reader that keeps numbers as doubles holds exactly.
std::string span_to_json_line(const Span& span);
// The same line appended to `out`, under `trace_id` in place of the span's own.
void append_span_line(std::string& out, const Span& span, std::string_view trace_id);
// The most bytes that line can take, and the writer that puts it at `at` (which must have
// that room) and returns its end: for a writer that keeps a buffer of its own.
size_t span_line_room(const Span& span, std::string_view trace_id);
char* write_span_line(char* at, const Span& span, std::string_view trace_id);

// Reads one line; false with `error` set when it is not a span.
bool span_from_json(const std::string& line, Span& span, std::string& error);

// The spans of a trace file in file order. Lines that are not spans are counted in `skipped`
// (a run killed mid-write can leave at most one). False with `error` set when the file cannot be read.
bool read_trace_file(const std::string& path, std::vector<Span>& spans, size_t& skipped, std::string& error);

// Text of an attribute value as the summary and the page show it.
std::string span_value_text(const SpanValue& value);

}  // namespace lirn
