// A finished span of a run's trace and its JSON-lines form, written by the tracer and read back by `lirn trace`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirn {

using SpanValue = std::variant<std::string, int64_t, double>;

// A span's id: 64 bits, written as 16 hex digits. 0 stands for no span (a root's parent).
using SpanId = uint64_t;
// The id's 16 lower-case hex digits; "" for 0.
std::string span_id_text(SpanId id);

// An attribute's name as the code spells it out. It is made at compile time, which checks
// that it needs no escape in JSON: the writer copies it as it is.
struct SpanKey {
    template <size_t N>
    consteval SpanKey(const char (&key)[N]) : text(key, N - 1) {
        for (char c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') throw "a span key needs no JSON escape";
        }
    }
    std::string_view text;
};

struct SpanAttribute {
    // A name the code spells out, or one read from a trace file and kept by attribute_key:
    // a span's keys cost it no allocation.
    std::string_view key;
    SpanValue value;
    bool escape_key = true;  // false for a SpanKey's
};

// `key` kept for the rest of the process, once per distinct name: for keys read from files.
std::string_view attribute_key(std::string_view key);

struct Span {
    std::string trace_id;  // 32 hex digits; empty on a span no listener or reader filled in
    SpanId span_id = 0;
    SpanId parent_id = 0;  // 0 for the run's root span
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

    // Every field back to where a new span starts; the texts and the attribute list keep
    // their room, for a span that is used again.
    void clear();
    // The value goes straight into the attribute's place, converted there as SpanValue's
    // assignment converts it: no variant is made on the way.
    template <class Value>
    void set(SpanKey key, Value&& value) {
        value_slot(key.text, false) = std::forward<Value>(value);
    }
    // A key from elsewhere goes through attribute_key first.
    void set_kept(std::string_view kept_key, SpanValue value, bool escape_key = true) {
        value_slot(kept_key, escape_key) = std::move(value);
    }
    const SpanValue* find(std::string_view key) const;

private:
    // The value of the attribute `key`, added (as empty text) when the span has none yet.
    SpanValue& value_slot(std::string_view key, bool escape_key);
};

// One line of the trace file, newline included. Times are decimal strings: nanoseconds since
// the epoch exceed what a JSON reader that keeps numbers as doubles holds exactly.
std::string span_to_json_line(const Span& span);
// The most bytes that line can take under `trace_id` (hex digits) in place of the span's own,
// and the writer that puts it at `at` (which must have that room) and returns its end: for a
// writer that keeps a buffer of its own.
size_t span_line_room(const Span& span, std::string_view trace_id);
char* write_span_line(char* at, const Span& span, std::string_view trace_id);

// Reads one line; false with `error` set when it is not a span.
bool span_from_json(const std::string& line, Span& span, std::string& error);

// The spans of a trace file in file order. Lines that are not spans are counted in `skipped`,
// but for a last line cut short by a kill. False with `error` set when the file cannot be read.
bool read_trace_file(const std::string& path, std::vector<Span>& spans, size_t& skipped, std::string& error);

// Text of an attribute value as the summary and the page show it.
std::string span_value_text(const SpanValue& value);

}  // namespace lirn
