// JSON across the interop boundary: the strict encoder of requests and the strict reading of responses.
#include "interop/interop_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "modules/json.h"
#include "core/strict_json.h"

namespace lirn::interop {

namespace {

void append_number(std::string& out, double number) {
    if (!std::isfinite(number) || (std::floor(number) == number && std::fabs(number) > kMaxExactInteger)) {
        fail("number is non-finite or outside the exact integer range");
    }
    if (number == 0 && std::signbit(number)) {
        // "-0" would read back as the integer 0 and lose its sign.
        out += "-0.0";
        return;
    }
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 17);
    out.append(buffer, end);
}

void check_size(const std::string& out, const Limits& limits) {
    if (out.size() > limits.max_bytes) fail("input byte limit exceeded");
}

void append_quoted(std::string& out, const std::string& text) {
    out += '"';
    json_escape_append(out, text);
    out += '"';
}

// Appends into one buffer so nested containers cost no copies; the whole text is never
// smaller than any part of it, so checking the whole is at least as strict.
void append_encoded(std::string& out, const LirnValue& value, int depth, const Limits& limits) {
    using Kind = LirnValue::Kind;
    if (depth > limits.max_depth) fail("input nesting limit exceeded");
    switch (value.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += value.b() ? "true" : "false"; return;
        case Kind::Number: append_number(out, value.number()); return;
        case Kind::String: append_quoted(out, value.s()); return;
        case Kind::Bytes: fail("bytes cannot cross interop; convert explicitly to a list or file");
        case Kind::List: {
            out += '[';
            for (size_t i = 0; i < value.items().size(); ++i) {
                if (i > 0) out += ',';
                append_encoded(out, value.items()[i], depth + 1, limits);
                check_size(out, limits);
            }
            out += ']';
            return;
        }
        case Kind::Dict: {
            if (value.entries().count("__func__") || value.entries().count("__lirn_sql_connection__")) {
                fail("runtime handles/functions cannot cross interop");
            }
            // Sorted keys keep the request the same for the same value.
            std::vector<const std::string*> keys;
            keys.reserve(value.entries().size());
            for (const auto& entry : value.entries()) keys.push_back(&entry.first);
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            for (size_t i = 0; i < keys.size(); ++i) {
                if (i > 0) out += ',';
                append_quoted(out, *keys[i]);
                out += ':';
                append_encoded(out, value.entries().at(*keys[i]), depth + 1, limits);
                check_size(out, limits);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string encode(const LirnValue& value, int depth, const Limits& limits) {
    std::string out;
    append_encoded(out, value, depth, limits);
    check_size(out, limits);
    return out;
}

LirnValue read_json(std::string_view text) {
    static constexpr StrictJsonRules kRules{
        .max_depth = 256,
        .fail = [](const char* message) { fail(message); },
        .round_tiny_numbers = true,
        .name_lone_high_surrogate = true,
        .judge_utf8_bytewise = true,
    };
    return StrictJsonReader(text, kRules).document();
}

}  // namespace lirn::interop
