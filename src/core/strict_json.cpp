// The one strict JSON reader: RFC 8259 and nothing more, with UTF-8 checked byte by byte.
#include "core/strict_json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>

namespace lirn {

namespace {

// Turns JSON text into LirnValue trees by recursive descent over one shared cursor, `pos`. value()
// looks at the next byte and hands over to object(), array(), number(), string() or word(), and
// the two container readers call value() again one level deeper. Every reader starts with `pos` on
// its first byte and leaves it just past its last, so callers check what follows. Errors leave
// through fail(), which never returns, so no reader hands back a partial result.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// strtod follows the global locale's decimal point; JSON numbers always use ".".
locale_t c_locale() {
    // Created once on first use and kept for the life of the process, so number() pays for it only
    // on its rare strtod path.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

// The throw below backs up the callback: with none set, or one that returns, parsing still stops
// here. Callers rely on that and have no code for continuing after a failure.
void StrictJsonReader::fail(const char* message) const {
    if (rules_.fail) rules_.fail(message);
    throw std::runtime_error(message);
}

void StrictJsonReader::skip_ws() {
    while (!at_end()) {
        unsigned char c = peek();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos;
    }
}

// Leading white space is skipped inside value(); only the trailing part needs handling here.
LirnValue StrictJsonReader::document() {
    LirnValue result = value(0);
    skip_ws();
    if (!at_end()) fail("trailing JSON content");
    return result;
}

LirnValue StrictJsonReader::value(int depth) {
    // Checked for scalars too, before any recursion, which bounds native stack use. With max_depth
    // 1, `[[]]` passes because the inner array is at depth 1 and reads no item, while `[[1]]`
    // fails because the 1 is at depth 2.
    if (depth > rules_.max_depth) fail("JSON nesting limit exceeded");
    skip_ws();
    if (at_end()) fail("invalid JSON");
    unsigned char c = peek();
    switch (c) {
    case '"': return LirnValue::make_string(string());
    case '{': return object(depth);
    case '[': return array(depth);
    case 't': return word("true", LirnValue::make_bool(true));
    case 'f': return word("false", LirnValue::make_bool(false));
    case 'n': return word("null", LirnValue::null());
    default:
        if (c == '-' || is_digit(c)) return number();
        fail("invalid JSON value");
    }
}

LirnValue StrictJsonReader::word(std::string_view word, LirnValue result) {
    // Only the word's own length is compared, so `truex` passes here and fails in the caller,
    // which finds `x` where a delimiter or the end must be.
    if (text_.substr(pos, word.size()) != word) fail("invalid JSON value");
    pos += word.size();
    return result;
}

LirnValue StrictJsonReader::object(int depth) {
    ++pos;  // '{'
    LirnValue result = LirnValue::make_dict();
    skip_ws();
    if (!at_end() && peek() == '}') {
        ++pos;
        return result;
    }
    for (;;) {
        skip_ws();
        // string() insists on an opening quote, so a trailing comma as in `{"a":1,}` fails here on
        // the brace.
        std::string key = string();
        skip_ws();
        if (at_end() || peek() != ':') fail("invalid JSON");
        ++pos;
        // A later duplicate replaces the earlier member.
        result.mut_entries().insert_or_assign(std::move(key), value(depth + 1));
        skip_ws();
        if (at_end()) fail("invalid JSON");
        unsigned char c = peek();
        ++pos;
        if (c == '}') return result;
        if (c != ',') fail("invalid JSON");
    }
}

LirnValue StrictJsonReader::array(int depth) {
    ++pos;  // '['
    LirnValue result = LirnValue::make_list();
    skip_ws();
    // The empty array is accepted only here. After a comma the loop goes straight to value(),
    // which refuses `]`, so `[1,]` is an error.
    if (!at_end() && peek() == ']') {
        ++pos;
        return result;
    }
    for (;;) {
        result.mut_items().push_back(value(depth + 1));
        skip_ws();
        if (at_end()) fail("invalid JSON");
        unsigned char c = peek();
        ++pos;
        if (c == ']') return result;
        if (c != ',') fail("invalid JSON");
    }
}

// The token is first scanned against the JSON grammar and only then converted, because from_chars
// alone would also take forms JSON forbids, such as `1.` or `01`.
LirnValue StrictJsonReader::number() {
    size_t start = pos;
    if (peek() == '-') ++pos;
    if (at_end() || !is_digit(peek())) fail("invalid JSON value");
    if (peek() == '0') {
        // For `01` the token ends after the 0, and the caller then fails on the leftover 1.
        ++pos;  // a leading zero is the whole integer part
    } else {
        while (!at_end() && is_digit(peek())) ++pos;
    }
    if (!at_end() && peek() == '.') {
        ++pos;
        if (at_end() || !is_digit(peek())) fail("invalid JSON fraction");
        while (!at_end() && is_digit(peek())) ++pos;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        ++pos;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos;
        if (at_end() || !is_digit(peek())) fail("invalid JSON exponent");
        while (!at_end() && is_digit(peek())) ++pos;
    }
    double result = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos;
    auto [end, error] = std::from_chars(first, last, result);
    // from_chars reports overflow and underflow with the same error and leaves `result` unset.
    // strtod tells them apart: 1e400 becomes infinity and is refused, 1e-400 becomes 0 and is
    // kept.
    if (error == std::errc::result_out_of_range && rules_.round_tiny_numbers) {
        // strtod needs a terminating null, which a string_view into the text does not provide.
        const std::string digits(first, last);
        result = strtod_l(digits.c_str(), nullptr, c_locale());
        if (std::isinf(result)) fail("JSON number out of range");
        return LirnValue::make_number(result);
    }
    if (error != std::errc() || end != last || !std::isfinite(result)) fail("JSON number out of range");
    return LirnValue::make_number(result);
}

std::string StrictJsonReader::string() {
    if (at_end() || peek() != '"') fail("invalid JSON");
    ++pos;
    std::string out;
    for (;;) {
        if (at_end()) fail("unterminated JSON string");
        unsigned char c = peek();
        if (c == '"') {
            ++pos;
            return out;
        }
        // Control characters are valid only as escapes; 0x7F is not among those refused.
        if (c < 0x20) fail("unescaped JSON control character");
        if (c == '\\') {
            escape(out);
        } else if (c >= 0x80) {
            utf8_sequence(out);
        } else {
            out += static_cast<char>(c);
            ++pos;
        }
    }
}

void StrictJsonReader::escape(std::string& out) {
    ++pos;  // backslash
    if (at_end()) fail("incomplete JSON escape");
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
    default: fail("invalid JSON escape");
    }
    uint32_t cp = hex4();
    // A low surrogate cannot come first. append_utf8 does not check for surrogates, so they must
    // all be caught or combined before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("unpaired JSON surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (text_.substr(pos, 2) != "\\u") fail(rules_.name_lone_high_surrogate ? "unpaired JSON surrogate" : "invalid JSON");
        pos += 2;
        uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("invalid JSON surrogate pair");
        cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
    }
    append_utf8(out, cp);
}

uint32_t StrictJsonReader::hex4() {
    // `pos` never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - pos < 4) fail("incomplete JSON Unicode escape");
    uint32_t cp = 0;
    for (size_t i = 0; i < 4; ++i) {
        int digit = hex_digit_value(text_[pos + i]);
        if (digit < 0) fail("invalid JSON Unicode escape");
        cp = cp * 16 + static_cast<uint32_t>(digit);
    }
    pos += 4;
    return cp;
}

// The fault of the sequence at `pos` judged from its lead byte onwards, one byte at a time.
Utf8Fault StrictJsonReader::bytewise_utf8_fault(size_t& length) const {
    unsigned char lead = peek();
    // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only code points past
    // 0x10FFFF.
    if (lead < 0xC2 || lead > 0xF4) return Utf8Fault::BadLead;
    length = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
    for (size_t i = 1; i < length; ++i) {
        // Reached only when the bytes before it were continuations. For a text ending in E2 28,
        // the 28 is reported as a bad continuation, where check_utf8_sequence would say
        // incomplete.
        if (pos + i >= text_.size()) return Utf8Fault::Incomplete;
        if ((static_cast<unsigned char>(text_[pos + i]) & 0xC0) != 0x80) return Utf8Fault::BadContinuation;
    }
    // Lead and continuations are sound by now, so this can only add the code point check: E0 80 80
    // gets this far but decodes to 0, below the 0x800 minimum for three bytes.
    return check_utf8_sequence(text_, pos, length);
}

// Copies one multi-byte UTF-8 sequence, refusing malformed, overlong and out-of-range forms.
void StrictJsonReader::utf8_sequence(std::string& out) {
    size_t length = 0;
    // Both judges accept the same sequences; the rule changes only which error a malformed one
    // gets.
    Utf8Fault fault = rules_.judge_utf8_bytewise ? bytewise_utf8_fault(length) : check_utf8_sequence(text_, pos, length);
    switch (fault) {
        case Utf8Fault::None: break;
        case Utf8Fault::BadLead: fail("invalid JSON UTF-8");
        case Utf8Fault::Incomplete: fail("incomplete JSON UTF-8");
        case Utf8Fault::BadContinuation: fail("invalid JSON UTF-8 continuation");
        case Utf8Fault::BadCodePoint: fail("invalid JSON code point");
    }
    // The bytes are copied as they stand, since a well-formed sequence needs no decoding and
    // re-encoding.
    out.append(text_, pos, length);
    pos += length;
}

}  // namespace lirn
