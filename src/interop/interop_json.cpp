// JSON across the interop boundary: the strict encoder of requests and the strict reader of responses.
#include "interop/interop_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <vector>

#include "modules/json.h"
#include "modules/text_codes.h"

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

[[noreturn]] void invalid(const char* message) { fail(message); }

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// strtod follows the global locale's decimal point; JSON numbers always use ".".
locale_t c_locale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

std::string encode(const LirnValue& value, int depth, const Limits& limits) {
    std::string out;
    append_encoded(out, value, depth, limits);
    check_size(out, limits);
    return out;
}

void InteropJsonReader::skip_ws() {
    while (!at_end() && is_ws(peek())) ++pos;
}

LirnValue InteropJsonReader::parse_document() {
    LirnValue value = parse_value(0);
    skip_ws();
    if (!at_end()) invalid("trailing JSON content");
    return value;
}

LirnValue InteropJsonReader::parse_value(int depth) {
    if (depth > kMaxDepth) invalid("JSON nesting limit exceeded");
    skip_ws();
    if (at_end()) invalid("invalid JSON");
    unsigned char c = peek();
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') return LirnValue::make_string(parse_string());
    if (c == '-' || is_digit(c)) return parse_number();
    if (c == 't') {
        expect_literal("true");
        return LirnValue::make_bool(true);
    }
    if (c == 'f') {
        expect_literal("false");
        return LirnValue::make_bool(false);
    }
    if (c == 'n') {
        expect_literal("null");
        return LirnValue::null();
    }
    invalid("invalid JSON value");
}

void InteropJsonReader::expect_literal(std::string_view word) {
    if (text_.substr(pos, word.size()) != word) invalid("invalid JSON value");
    pos += word.size();
}

LirnValue InteropJsonReader::parse_number() {
    const size_t start = pos;
    if (peek() == '-') ++pos;
    if (at_end() || !is_digit(peek())) invalid("invalid JSON value");
    if (peek() == '0') {
        ++pos;
    } else {
        while (!at_end() && is_digit(peek())) ++pos;
    }
    if (!at_end() && peek() == '.') {
        ++pos;
        if (at_end() || !is_digit(peek())) invalid("invalid JSON fraction");
        while (!at_end() && is_digit(peek())) ++pos;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        ++pos;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos;
        if (at_end() || !is_digit(peek())) invalid("invalid JSON exponent");
        while (!at_end() && is_digit(peek())) ++pos;
    }
    const std::string digits(text_.substr(start, pos - start));
    double number = strtod_l(digits.c_str(), nullptr, c_locale());
    // Only overflow fails to fit; a tiny number reads as the nearest double, as Python wrote it.
    if (std::isinf(number)) invalid("JSON number out of range");
    return LirnValue::make_number(number);
}

LirnValue InteropJsonReader::parse_array(int depth) {
    ++pos;  // '['
    LirnValue list = LirnValue::make_list();
    skip_ws();
    if (!at_end() && peek() == ']') {
        ++pos;
        return list;
    }
    for (;;) {
        list.mut_items().push_back(parse_value(depth + 1));
        skip_ws();
        if (at_end()) invalid("invalid JSON");
        if (peek() == ',') {
            ++pos;
            continue;
        }
        if (peek() == ']') {
            ++pos;
            return list;
        }
        invalid("invalid JSON");
    }
}

LirnValue InteropJsonReader::parse_object(int depth) {
    ++pos;  // '{'
    LirnValue dict = LirnValue::make_dict();
    skip_ws();
    if (!at_end() && peek() == '}') {
        ++pos;
        return dict;
    }
    for (;;) {
        skip_ws();
        if (at_end() || peek() != '"') invalid("invalid JSON");
        std::string key = parse_string();
        skip_ws();
        if (at_end() || peek() != ':') invalid("invalid JSON");
        ++pos;
        dict.mut_entries().insert_or_assign(std::move(key), parse_value(depth + 1));
        skip_ws();
        if (at_end()) invalid("invalid JSON");
        if (peek() == ',') {
            ++pos;
            continue;
        }
        if (peek() == '}') {
            ++pos;
            return dict;
        }
        invalid("invalid JSON");
    }
}

std::string InteropJsonReader::parse_string() {
    if (at_end() || peek() != '"') invalid("invalid JSON");
    ++pos;
    std::string out;
    for (;;) {
        if (at_end()) invalid("unterminated JSON string");
        unsigned char c = peek();
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c < 0x20) invalid("unescaped JSON control character");
        if (c == '\\') {
            parse_escape(out);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++pos;
        } else {
            copy_utf8_sequence(out);
        }
    }
}

uint32_t InteropJsonReader::parse_hex4() {
    if (text_.size() - pos < 4) invalid("incomplete JSON Unicode escape");
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_digit_value(static_cast<char>(text_[pos + static_cast<size_t>(i)]));
        if (digit < 0) invalid("invalid JSON Unicode escape");
        code = code * 16 + static_cast<uint32_t>(digit);
    }
    pos += 4;
    return code;
}

void InteropJsonReader::parse_escape(std::string& out) {
    ++pos;  // '\'
    if (at_end()) invalid("incomplete JSON escape");
    unsigned char c = peek();
    ++pos;
    switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: invalid("invalid JSON escape");
    }
    uint32_t code = parse_hex4();
    if (code >= 0xDC00 && code <= 0xDFFF) invalid("unpaired JSON surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
        if (text_.substr(pos, 2) != "\\u") invalid("unpaired JSON surrogate");
        pos += 2;
        uint32_t low = parse_hex4();
        if (low < 0xDC00 || low > 0xDFFF) invalid("invalid JSON surrogate pair");
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
}

void InteropJsonReader::copy_utf8_sequence(std::string& out) {
    unsigned char lead = peek();
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        invalid("invalid JSON UTF-8");
    }
    for (size_t i = 1; i < length; ++i) {
        if (pos + i >= text_.size()) invalid("incomplete JSON UTF-8");
        unsigned char next = static_cast<unsigned char>(text_[pos + i]);
        if ((next & 0xC0) != 0x80) invalid("invalid JSON UTF-8 continuation");
        code = (code << 6) | (next & 0x3F);
    }
    const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        invalid("invalid JSON code point");
    }
    out.append(text_.substr(pos, length));
    pos += length;
}

}  // namespace lirn::interop
