// JSON text: a forgiving reader and the file-type guess of file->read.
#include "modules/json.h"
#include "core/text_codes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace lirn {

namespace {

// Reads JSON leniently into LirnValue trees and guesses a file's type from its extension. Parsing
// starts in parse_value, which dispatches on one character and recurses through parse_array and
// parse_object. These methods share the cursor pos: each starts where the previous one stopped and
// moves it past what it consumed. Malformed input raises no syntax error; it gives the same
// default LirnValue as a JSON null, or the part read so far, so callers cannot tell a bad value
// from null.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Deliberately loose: it only marks where a run ends, and strtod decides how much of the run is a
// number.
bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

constexpr uint32_t kReplacementChar = 0xFFFD;

bool is_high_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

// Only the text after the last dot counts, in any ASCII case, and the file is not opened.
// "a.b.JSON" gives JSON; "dir.v2/readme" yields "v2/readme", which matches nothing and falls back
// to plain text.
int detect_file_type(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return kFilePlainText;
    std::string ext = lower_ascii(path.substr(dot + 1));
    if (ext == "csv" || ext == "tsv") return kFileCsv;
    if (ext == "json" || ext == "jsonl") return kFileJson;
    if (ext == "pdf") return kFilePdf;
    if (ext == "docx" || ext == "doc") return kFileDocx;
    if (ext == "xlsx" || ext == "xls") return kFileXlsx;
    if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "bmp" || ext == "gif" || ext == "webp") {
        return kFileImage;
    }
    if (ext == "wav" || ext == "mp3" || ext == "ogg" || ext == "m4a" || ext == "flac") return kFileAudio;
    return kFilePlainText;
}

// ---- Reading ----

LirnValue json_parse(const std::string& text) {
    if (text.empty()) return LirnValue();
    JsonParser parser(text);
    // Only the first value is read; "1 2" gives 1 and the rest is ignored.
    return parser.parse_value();
}

void JsonParser::skip_ws() {
    while (!at_end() && is_json_ws(text_[pos])) ++pos;
}

LirnValue JsonParser::parse_value() {
    skip_ws();
    if (at_end()) return LirnValue();
    char c = text_[pos];
    if (c == '"') return LirnValue::make_string(parse_string_raw());
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    if (c == '[' || c == '{') {
        // Bounds the recursion, and so the stack. A container opened at the limit becomes null,
        // but its text is still consumed so its siblings are read normally.
        if (depth_ >= kMaxDepth) {
            skip_nested();
            return LirnValue();
        }
        ++depth_;
        LirnValue result = c == '[' ? parse_array() : parse_object();
        --depth_;
        return result;
    }
    // Literals are recognised by their first letter alone; the rest is not checked.
    if (c == 't') {
        // Clamped because the text may stop inside the word: for "tr" pos becomes 2, not 4.
        pos = std::min(pos + 4, text_.size());
        return LirnValue::make_bool(true);
    }
    if (c == 'f') {
        pos = std::min(pos + 5, text_.size());
        return LirnValue::make_bool(false);
    }
    if (c == 'n') {
        pos = std::min(pos + 4, text_.size());
        return LirnValue();
    }
    // The unknown character is not consumed. In "[x, 1]" the array stores null, then finds 'x'
    // where a comma or bracket should be and ends there.
    return LirnValue();
}

// Consumes a too-deeply nested array or object without recursing, so what follows it
// can still be read.
void JsonParser::skip_nested() {
    // The cursor must stand on the opening bracket, which raises the count to 1 before any
    // decrement. Bracket kinds are not matched against each other, only counted. For [["]"],1],2
    // the count goes 1, 2, 1, 0, the quoted bracket being ignored, and pos stops before ",2".
    size_t open = 0;
    bool in_string = false;
    while (!at_end()) {
        char c = text_[pos++];
        if (in_string) {
            if (c == '\\') {
                // Skipping the escaped character keeps \" from ending the string.
                if (!at_end()) ++pos;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++open;
        } else if (c == ']' || c == '}') {
            if (--open == 0) return;
        }
    }
}

LirnValue JsonParser::parse_array() {
    LirnValue list = LirnValue::make_list();
    ++pos;  // '['
    skip_ws();
    if (!at_end() && text_[pos] == ']') {
        ++pos;
        return list;
    }
    while (true) {
        list.mut_items().push_back(parse_value());
        skip_ws();
        // Input that ends inside the array keeps the items read so far: "[1,2" gives two.
        if (at_end()) break;
        if (text_[pos] == ',') {
            ++pos;
            continue;
        }
        // Any character other than a comma ends the array, but only ']' is consumed; another is
        // left for the caller.
        if (text_[pos] == ']') ++pos;
        break;
    }
    return list;
}

LirnValue JsonParser::parse_object() {
    LirnValue dict = LirnValue::make_dict();
    ++pos;  // '{'
    skip_ws();
    if (!at_end() && text_[pos] == '}') {
        ++pos;
        return dict;
    }
    while (true) {
        skip_ws();
        // A missing key ends the object; this is what tolerates a trailing comma.
        if (at_end() || text_[pos] != '"') break;
        std::string key = parse_string_raw();
        skip_ws();
        // The colon is optional: {"a" 1} reads like {"a": 1}.
        if (!at_end() && text_[pos] == ':') ++pos;
        skip_ws();
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
        dict.mut_entries().insert_or_assign(std::move(key), parse_value());
        skip_ws();
        if (at_end()) break;
        if (text_[pos] == ',') {
            ++pos;
            continue;
        }
        if (text_[pos] == '}') ++pos;
        break;
    }
    return dict;
}

LirnValue JsonParser::parse_number() {
    size_t start = pos;
    if (!at_end() && text_[pos] == '-') ++pos;
    while (!at_end() && is_number_byte(text_[pos])) ++pos;
    // strtod reads the longest valid prefix of the run; copying the run keeps it from
    // reading past it (into a hexadecimal form, say).
    std::string run = text_.substr(start, pos - start);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an earlier value would mislead
    // the check below.
    errno = 0;
    double number = std::strtod(run.c_str(), &end);
    // No digits, as in a lone "-". The run stays consumed either way: "1-2" gives 1 with pos after
    // the 2.
    if (end == run.c_str()) return LirnValue();
    // Only overflow is refused: 1e999 gives null, while a number too small to represent keeps
    // strtod's result.
    if (errno == ERANGE && std::isinf(number)) return LirnValue();
    return LirnValue::make_number(number);
}

// Reads the hexadecimal digits of a \u escape (the position is just after the 'u') and
// appends the character in UTF-8, pairing surrogates; a lone surrogate becomes U+FFFD.
void JsonParser::append_unicode_escape(std::string& out) {
    // Reads up to four digits at a given place without moving pos, so the second half of a pair
    // can be examined before it is accepted. Fewer digits are enough: "41" followed by a quote
    // gives 0x41. No digits give -1.
    auto read_hex4 = [this](size_t at, size_t& used) -> int32_t {
        int32_t value = 0;
        used = 0;
        while (used < 4 && at + used < text_.size()) {
            int digit = hex_digit_value(text_[at + used]);
            if (digit < 0) break;
            value = value * 16 + digit;
            ++used;
        }
        return used == 0 ? -1 : value;
    };
    size_t used = 0;
    int32_t first = read_hex4(pos, used);
    pos += used;
    if (first < 0) return;  // No digits: nothing to store.
    uint32_t code_point = static_cast<uint32_t>(first);
    if (is_high_surrogate(code_point)) {
        bool paired = false;
        if (pos + 1 < text_.size() && text_[pos] == '\\' && text_[pos + 1] == 'u') {
            size_t low_used = 0;
            int32_t low = read_hex4(pos + 2, low_used);
            if (low_used == 4 && is_low_surrogate(static_cast<uint32_t>(low))) {
                // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                pos += 2 + low_used;
                paired = true;
            }
        }
        if (!paired) code_point = kReplacementChar;
    } else if (is_low_surrogate(code_point)) {
        code_point = kReplacementChar;
    }
    append_utf8(out, code_point);
}

// Away from a quote it returns an empty string and does not move. Otherwise it stops after the
// closing quote or, when that is missing, at the end of the text with what was read.
std::string JsonParser::parse_string_raw() {
    std::string out;
    if (at_end() || text_[pos] != '"') return out;
    ++pos;
    while (!at_end()) {
        char c = text_[pos++];
        if (c == '"') break;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (at_end()) {
            out += '\\';
            break;
        }
        char escaped = text_[pos++];
        switch (escaped) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': append_unicode_escape(out); break;
            default: out += escaped; break;  // '"', '\\', '/' and anything else stand for themselves.
        }
    }
    return out;
}

}  // namespace lirn
