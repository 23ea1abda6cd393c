// Spans: attribute access, the JSON-lines form and the trace file reader.
#include "trace/span.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "core/json_writer.h"
#include "core/text_codes.h"
#include "core/value.h"
#include "modules/http.h"
#include "modules/json.h"
#include "trace/digits.h"

namespace lirn {

std::string span_id_text(SpanId id) {
    if (id == 0) return "";
    std::string text(16, '0');
    write_hex16(text.data(), id);
    return text;
}

std::string_view attribute_key(std::string_view key) {
    // Nodes never move, so the views stay good; the set holds each distinct name once.
    static std::mutex mutex;
    static std::unordered_set<std::string> kept;
    std::lock_guard lock(mutex);
    return *kept.emplace(key).first;
}

void Span::clear() {
    trace_id.clear();
    span_id = 0;
    parent_id = 0;
    name.clear();
    kind.clear();
    lane.clear();
    start_ns = 0;
    end_ns = 0;
    failed = false;
    error.clear();
    file.clear();
    line = 0;
    attributes.clear();
}

SpanValue& Span::value_slot(std::string_view key, bool escape_key) {
    for (SpanAttribute& attribute : attributes) {
        if (attribute.key == key) return attribute.value;
    }
    // A model call's span carries about a dozen attributes: one allocation instead of one per
    // doubling, and one small enough for the allocator's quick path.
    if (attributes.empty()) attributes.reserve(12);
    SpanAttribute& added = attributes.emplace_back();
    added.key = key;
    added.escape_key = escape_key;
    return added.value;
}

const SpanValue* Span::find(std::string_view key) const {
    for (const SpanAttribute& attribute : attributes) {
        if (attribute.key == key) return &attribute.value;
    }
    return nullptr;
}

std::string span_value_text(const SpanValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* whole = std::get_if<int64_t>(&value)) return std::to_string(*whole);
    std::string out;
    json_append_number(out, std::get<double>(value));
    return out;
}

namespace {

// A span's line is written into room sized for its worst case first, then filled through a
// pointer: a trace writes a few lines per model call, and checking for room at every piece
// cost as much as the pieces. The literals around the fields are listed once, here, so the
// room they need is summed from the same list.
constexpr std::string_view kOpenTraceId = "{\"trace_id\":\"";
constexpr std::string_view kSpanId = "\",\"span_id\":\"";
constexpr std::string_view kParentId = "\",\"parent_id\":\"";
constexpr std::string_view kName = "\",\"name\":\"";
constexpr std::string_view kKind = "\",\"kind\":\"";
constexpr std::string_view kLane = "\",\"lane\":\"";
constexpr std::string_view kStart = "\",\"start_ns\":\"";
constexpr std::string_view kEnd = "\",\"end_ns\":\"";
constexpr std::string_view kStatusOk = "\",\"status\":\"ok";
constexpr std::string_view kStatusError = "\",\"status\":\"error\",\"error\":\"";
constexpr std::string_view kFile = "\",\"file\":\"";
constexpr std::string_view kLine = "\",\"line\":";
constexpr std::string_view kAttributes = ",\"attributes\":{";
constexpr std::string_view kClose = "}}\n";
constexpr size_t kFixedBytes = kOpenTraceId.size() + kSpanId.size() + kParentId.size() + kName.size() + kKind.size() +
                               kLane.size() + kStart.size() + kEnd.size() + kStatusError.size() + kFile.size() +
                               kLine.size() + kAttributes.size() + kClose.size();
constexpr size_t kIdDigits = 16;
// Per attribute: the quotes and colon around its key, a comma, and a string value's quotes.
constexpr size_t kAttributePunctuation = 6;

size_t escaped_room(std::string_view text) { return text.size() * kMaxJsonEscapeBytes; }

size_t value_room(const SpanValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return escaped_room(*text);
    return kNumberChars;
}

}  // namespace

size_t span_line_room(const Span& span, std::string_view trace_id) {
    size_t room = kFixedBytes + 3 * kNumberChars + trace_id.size() + 2 * kIdDigits + escaped_room(span.name) +
                  escaped_room(span.kind) +
                  escaped_room(span.lane) + escaped_room(span.error) + escaped_room(span.file);
    for (const SpanAttribute& attribute : span.attributes) {
        room += kAttributePunctuation + escaped_room(attribute.key) + value_room(attribute.value);
    }
    return room;
}

namespace {

char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* put_value(char* at, const SpanValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        *at++ = '"';
        at = json_escape_into(at, *text);
        *at++ = '"';
        return at;
    }
    if (const auto* whole = std::get_if<int64_t>(&value)) return write_integer(at, *whole);
    const double number = std::get<double>(value);
    // JSON has no NaN or infinity; such a measurement is better absent than unreadable.
    if (!std::isfinite(number)) return put(at, "null");
    // The shortest form that reads back as the same number: a trace keeps every digit.
    return write_double(at, number);
}

}  // namespace

char* write_span_line(char* at, const Span& span, std::string_view trace_id) {
    // A trace id is hex digits: the tracer makes it so and the reader checks it.
    at = put(put(at, kOpenTraceId), trace_id);
    at = write_hex16(put(at, kSpanId), span.span_id);
    at = put(at, kParentId);
    if (span.parent_id != 0) at = write_hex16(at, span.parent_id);
    at = json_escape_into(put(at, kName), span.name);
    at = json_escape_into(put(at, kKind), span.kind);
    at = json_escape_into(put(at, kLane), span.lane);
    at = write_integer(put(at, kStart), span.start_ns);
    at = write_integer(put(at, kEnd), span.end_ns);
    at = span.failed ? json_escape_into(put(at, kStatusError), span.error) : put(at, kStatusOk);
    at = json_escape_into(put(at, kFile), span.file);
    at = write_integer(put(at, kLine), span.line);
    at = put(at, kAttributes);
    for (size_t i = 0; i < span.attributes.size(); ++i) {
        if (i > 0) *at++ = ',';
        *at++ = '"';
        const SpanAttribute& attribute = span.attributes[i];
        at = attribute.escape_key ? json_escape_into(at, attribute.key) : put(at, attribute.key);
        at = put(at, "\":");
        at = put_value(at, attribute.value);
    }
    return put(at, kClose);
}

namespace {

const std::string& text_field(const LirnValue& object, const char* key, bool required) {
    static const std::string empty;
    const LirnValue* field = object.find(key);
    if (field && field->is_string()) return field->s();
    if (required || (field && !field->is_null())) throw std::runtime_error(std::string("field '") + key + "' is not text");
    return empty;
}

int64_t time_field(const LirnValue& object, const char* key) {
    const std::string& text = text_field(object, key, true);
    int64_t value = 0;
    auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (fault != std::errc() || end != text.data() + text.size() || value < 0) {
        throw std::runtime_error(std::string("field '") + key + "' is not a time in nanoseconds");
    }
    return value;
}

// An id: 16 hex digits; 0 when the field is absent or empty.
SpanId id_field(const LirnValue& object, const char* key, bool required) {
    const std::string& text = text_field(object, key, required);
    if (text.empty()) return 0;
    SpanId id = 0;
    auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
    if (text.size() != 16 || fault != std::errc() || end != text.data() + text.size()) {
        throw std::runtime_error(std::string("field '") + key + "' is not 16 hex digits");
    }
    return id;
}

SpanValue attribute_of(const LirnValue& value) {
    if (value.is_string()) return value.s();
    if (value.is_number()) {
        double number = value.number();
        if (std::trunc(number) == number && std::fabs(number) < 9.0e15) return static_cast<int64_t>(number);
        return number;
    }
    if (value.is_bool()) return std::string(value.b() ? "true" : "false");
    return json_stringify(value, 0);
}

}  // namespace

std::string span_to_json_line(const Span& span) {
    std::string out(span_line_room(span, span.trace_id), '\0');
    out.resize(static_cast<size_t>(write_span_line(out.data(), span, span.trace_id) - out.data()));
    return out;
}

bool span_from_json(const std::string& line, Span& span, std::string& error) {
    try {
        LirnValue object = json_read_strict(line);
        if (!object.is_dict()) throw std::runtime_error("not an object");
        span = Span{};
        span.trace_id = text_field(object, "trace_id", true);
        const auto is_hex = [](char c) { return hex_digit_value(c) >= 0; };
        if (span.trace_id.size() != 32 || !std::all_of(span.trace_id.begin(), span.trace_id.end(), is_hex)) {
            throw std::runtime_error("field 'trace_id' is not 32 hex digits");
        }
        span.span_id = id_field(object, "span_id", true);
        span.parent_id = id_field(object, "parent_id", false);
        span.name = text_field(object, "name", true);
        span.kind = text_field(object, "kind", true);
        span.lane = text_field(object, "lane", false);
        span.start_ns = time_field(object, "start_ns");
        span.end_ns = std::max(time_field(object, "end_ns"), span.start_ns);
        span.failed = text_field(object, "status", true) == "error";
        span.error = text_field(object, "error", false);
        span.file = text_field(object, "file", false);
        const LirnValue* line_number = object.find("line");
        if (line_number && line_number->is_number() && line_number->number() >= 0 && line_number->number() < 1e9) {
            span.line = static_cast<int>(line_number->number());
        }
        const LirnValue* attributes = object.find("attributes");
        if (attributes && attributes->is_dict()) {
            for (const auto& [key, value] : attributes->entries()) {
                span.attributes.push_back({attribute_key(key), attribute_of(value)});
            }
            std::sort(span.attributes.begin(), span.attributes.end(),
                      [](const SpanAttribute& a, const SpanAttribute& b) { return a.key < b.key; });
        }
        if (span.span_id == 0) throw std::runtime_error("empty span id");
        return true;
    } catch (const std::exception& bad) {
        error = bad.what();
        return false;
    }
}

bool read_trace_file(const std::string& path, std::vector<Span>& spans, size_t& skipped, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open '" + path + "'";
        return false;
    }
    std::string line;
    std::string ignored;
    Span span;
    while (std::getline(in, line)) {
        // A line starting with a zero byte is the padding, or a line cut short, of a file
        // written by an older tracer through a mapping: neither was ever a span.
        if (line.empty() || line[0] == '\0') continue;
        // A last line without its newline that is not a span is what a kill left of a write:
        // passed over, not counted.
        if (span_from_json(line, span, ignored)) {
            spans.push_back(std::move(span));
        } else if (!in.eof()) {
            ++skipped;
        }
    }
    if (in.bad()) {
        error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace lirn
