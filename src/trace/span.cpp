// Spans: attribute access, the JSON-lines form and the trace file reader.
#include "trace/span.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "modules/http.h"
#include "modules/json.h"

namespace lirn {

void Span::set(std::string_view key, SpanValue value) {
    for (SpanAttribute& attribute : attributes) {
        if (attribute.key == key) {
            attribute.value = std::move(value);
            return;
        }
    }
    // A model call's span carries about a dozen attributes: one allocation instead of one per
    // doubling, and one small enough for the allocator's quick path.
    if (attributes.empty()) attributes.reserve(12);
    attributes.push_back({std::string(key), std::move(value)});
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

// Every span's line is built here, so pieces go in without temporary strings.
void append_integer(std::string& out, int64_t value) {
    char digits[24];
    auto [end, fault] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<size_t>(end - digits));
}

// `lead` is the literal that opens the field: a comma, the quoted key, a colon and a quote.
void append_text_field(std::string& out, std::string_view lead, const std::string& text) {
    out += lead;
    json_escape_append(out, text);
    out += '"';
}

void append_time_field(std::string& out, std::string_view lead, int64_t ns) {
    out += lead;
    append_integer(out, ns);
    out += '"';
}

void append_value(std::string& out, const SpanValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        out += '"';
        json_escape_append(out, *text);
        out += '"';
    } else if (const auto* whole = std::get_if<int64_t>(&value)) {
        append_integer(out, *whole);
    } else {
        double number = std::get<double>(value);
        // JSON has no NaN or infinity; such a measurement is better absent than unreadable.
        if (std::isfinite(number)) json_append_number(out, number); else out += "null";
    }
}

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

void append_span_line(std::string& out, const Span& span, std::string_view trace_id) {
    out += "{\"trace_id\":\"";
    out += trace_id;
    out += '"';
    append_text_field(out, ",\"span_id\":\"", span.span_id);
    append_text_field(out, ",\"parent_id\":\"", span.parent_id);
    append_text_field(out, ",\"name\":\"", span.name);
    append_text_field(out, ",\"kind\":\"", span.kind);
    append_text_field(out, ",\"lane\":\"", span.lane);
    append_time_field(out, ",\"start_ns\":\"", span.start_ns);
    append_time_field(out, ",\"end_ns\":\"", span.end_ns);
    out += span.failed ? ",\"status\":\"error\"" : ",\"status\":\"ok\"";
    if (span.failed) append_text_field(out, ",\"error\":\"", span.error);
    append_text_field(out, ",\"file\":\"", span.file);
    out += ",\"line\":";
    append_integer(out, span.line);
    out += ",\"attributes\":{";
    for (size_t i = 0; i < span.attributes.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        json_escape_append(out, span.attributes[i].key);
        out += "\":";
        append_value(out, span.attributes[i].value);
    }
    out += "}}\n";
}

std::string span_to_json_line(const Span& span) {
    std::string out;
    out.reserve(512);
    append_span_line(out, span, span.trace_id);
    return out;
}

bool span_from_json(const std::string& line, Span& span, std::string& error) {
    try {
        LirnValue object = json_read_strict(line);
        if (!object.is_dict()) throw std::runtime_error("not an object");
        span = Span{};
        span.trace_id = text_field(object, "trace_id", true);
        span.span_id = text_field(object, "span_id", true);
        span.parent_id = text_field(object, "parent_id", false);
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
            for (const auto& [key, value] : attributes->entries()) span.attributes.push_back({key, attribute_of(value)});
            std::sort(span.attributes.begin(), span.attributes.end(),
                      [](const SpanAttribute& a, const SpanAttribute& b) { return a.key < b.key; });
        }
        if (span.span_id.empty()) throw std::runtime_error("empty span id");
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
        // A line starting with a zero byte is the padding of a mapped file, or a line its
        // writer was killed before finishing: neither was ever a span.
        if (line.empty() || line[0] == '\0') continue;
        if (span_from_json(line, span, ignored)) spans.push_back(std::move(span)); else ++skipped;
    }
    if (in.bad()) {
        error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace lirn
