// Strict JSON reader of the HTTP module: RFC 8259 and nothing more, with UTF-8 checked byte by byte.
#include <charconv>
#include <cmath>
#include <cstring>

#include "modules/http.h"
#include "modules/text_codes.h"

namespace lirn {

namespace {

// Reads a JSON text into one LirnValue by recursive descent, with the cursor pos_ moving forward
// over text_. json_read_strict calls document, which asks value for the top-level value and then
// accepts only whitespace. value picks a method by the next character; object and array call value
// again one level deeper, and string hands escapes and non-ASCII bytes to escape and
// utf8_sequence. These methods leave the cursor just past what they consumed, where the caller
// goes on. Errors go to http_fail, and the code after such a call relies on it not returning.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void JsonReader::skip_ws() {
    while (!at_end()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

LirnValue JsonReader::document() {
    LirnValue result = value(0);
    skip_ws();
    if (!at_end()) http_fail("trailing JSON content");
    return result;
}

LirnValue JsonReader::value(int depth) {
    // The top-level value has depth 0 and each container adds one, so a value at depth kMaxDepth
    // is still read and one level more fails. Testing before the recursion bounds the stack.
    if (depth > kMaxDepth) http_fail("JSON nesting limit exceeded");
    skip_ws();
    if (at_end()) http_fail("invalid JSON");
    char c = text_[pos_];
    switch (c) {
    case '"': return LirnValue::make_string(string());
    case '{': return object(depth);
    case '[': return array(depth);
    case 't': return word("true", LirnValue::make_bool(true));
    case 'f': return word("false", LirnValue::make_bool(false));
    case 'n': return word("null", LirnValue::null());
    default:
        if (c == '-' || is_digit(c)) return number();
        http_fail("invalid JSON value");
    }
}

// A text cut short, such as "tru", simply compares unequal. What follows the word is left to the
// caller: "truex" passes here and fails there, where a comma, a closing bracket or the end is due.
LirnValue JsonReader::word(const char* word, LirnValue result) {
    size_t n = std::strlen(word);
    if (text_.compare(pos_, n, word) != 0) http_fail("invalid JSON value");
    pos_ += n;
    return result;
}

LirnValue JsonReader::object(int depth) {
    ++pos_;  // '{'
    LirnValue result = LirnValue::make_dict();
    skip_ws();
    // The empty object is settled before the loop, because after a comma the loop insists on a
    // key: {} is accepted and {"a":1,} fails in string().
    if (!at_end() && text_[pos_] == '}') {
        ++pos_;
        return result;
    }
    for (;;) {
        skip_ws();
        std::string key = string();
        skip_ws();
        if (at_end() || text_[pos_] != ':') http_fail("invalid JSON");
        ++pos_;
        // A later duplicate replaces the earlier member.
        result.mut_entries()[std::move(key)] = value(depth + 1);
        skip_ws();
        if (at_end()) http_fail("invalid JSON");
        char c = text_[pos_++];
        if (c == '}') return result;
        if (c != ',') http_fail("invalid JSON");
    }
}

LirnValue JsonReader::array(int depth) {
    ++pos_;  // '['
    LirnValue result = LirnValue::make_list();
    skip_ws();
    // As in object, only an empty array may close here; in [1,] the value after the comma is
    // missing and value rejects the bracket.
    if (!at_end() && text_[pos_] == ']') {
        ++pos_;
        return result;
    }
    for (;;) {
        result.mut_items().push_back(value(depth + 1));
        skip_ws();
        if (at_end()) http_fail("invalid JSON");
        char c = text_[pos_++];
        if (c == ']') return result;
        if (c != ',') http_fail("invalid JSON");
    }
}

LirnValue JsonReader::number() {
    // The JSON grammar is checked by hand before the conversion, since from_chars alone would also
    // take forms such as "1.", "01" or "inf".
    size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (at_end() || !is_digit(text_[pos_])) http_fail("invalid JSON value");
    // For "01" the number ends after the 0, and the caller then fails on the 1 it did not expect.
    if (text_[pos_] == '0') {
        ++pos_;  // a leading zero is the whole integer part
    } else {
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && text_[pos_] == '.') {
        ++pos_;
        if (at_end() || !is_digit(text_[pos_])) http_fail("invalid JSON fraction");
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end() || !is_digit(text_[pos_])) http_fail("invalid JSON exponent");
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    double result = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // from_chars ignores the locale and needs no terminating zero, so it can work inside text_. A
    // number too large for a double, such as 1e999, comes back as an error.
    auto [end, error] = std::from_chars(first, last, result);
    if (error != std::errc() || end != last || !std::isfinite(result)) http_fail("JSON number out of range");
    return LirnValue::make_number(result);
}

std::string JsonReader::string() {
    if (at_end() || text_[pos_] != '"') http_fail("invalid JSON");
    ++pos_;
    std::string out;
    for (;;) {
        if (at_end()) http_fail("unterminated JSON string");
        // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control
        // characters below.
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20) http_fail("unescaped JSON control character");
        if (c == '\\') {
            escape(out);
        } else if (c >= 0x80) {
            utf8_sequence(out);
        } else {
            out += static_cast<char>(c);
            ++pos_;
        }
    }
}

void JsonReader::escape(std::string& out) {
    ++pos_;  // backslash
    if (at_end()) http_fail("incomplete JSON escape");
    char c = text_[pos_++];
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
    default: http_fail("invalid JSON escape");
    }
    uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) http_fail("unpaired JSON surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // hex4 leaves pos_ at most at the end of the text, where compare sees an empty rest and
        // reports a mismatch instead of throwing.
        if (text_.compare(pos_, 2, "\\u") != 0) http_fail("invalid JSON");
        pos_ += 2;
        uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) http_fail("invalid JSON surrogate pair");
        cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
    }
    append_utf8(out, cp);
}

uint32_t JsonReader::hex4() {
    // pos_ never passes the end of the text, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) http_fail("incomplete JSON Unicode escape");
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_digit_value(text_[pos_ + i]);
        if (digit < 0) http_fail("invalid JSON Unicode escape");
        // Each digit moves the earlier ones up four bits: "00e9" ends as 14 * 16 + 9 = 233.
        cp = cp * 16 + static_cast<uint32_t>(digit);
    }
    pos_ += 4;
    return cp;
}

// Copies one multi-byte UTF-8 sequence, refusing malformed, overlong and out-of-range forms.
void JsonReader::utf8_sequence(std::string& out) {
    size_t length = 0;
    switch (check_utf8_sequence(text_, pos_, length)) {
        case Utf8Fault::None: break;
        case Utf8Fault::BadLead: http_fail("invalid JSON UTF-8");
        case Utf8Fault::Incomplete: http_fail("incomplete JSON UTF-8");
        case Utf8Fault::BadContinuation: http_fail("invalid JSON UTF-8 continuation");
        case Utf8Fault::BadCodePoint: http_fail("invalid JSON code point");
    }
    out.append(text_, pos_, length);
    pos_ += length;
}

LirnValue json_read_strict(const std::string& text) { return JsonReader(text).document(); }

}  // namespace lirn
