// JSON text: a forgiving reader, a deterministic writer, and the file-type guess of file->read.
#include "modules/json.h"
#include "modules/text_codes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lirn {

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

constexpr uint32_t kReplacementChar = 0xFFFD;

bool is_high_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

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
    return LirnValue();
}

// Consumes a too-deeply nested array or object without recursing, so what follows it
// can still be read.
void JsonParser::skip_nested() {
    size_t open = 0;
    bool in_string = false;
    while (!at_end()) {
        char c = text_[pos++];
        if (in_string) {
            if (c == '\\') {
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
        if (at_end()) break;
        if (text_[pos] == ',') {
            ++pos;
            continue;
        }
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
        if (!at_end() && text_[pos] == ':') ++pos;
        skip_ws();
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
    errno = 0;
    double number = std::strtod(run.c_str(), &end);
    if (end == run.c_str()) return LirnValue();
    if (errno == ERANGE && std::isinf(number)) return LirnValue();
    return LirnValue::make_number(number);
}

// Reads the hexadecimal digits of a \u escape (the position is just after the 'u') and
// appends the character in UTF-8, pairing surrogates; a lone surrogate becomes U+FFFD.
void JsonParser::append_unicode_escape(std::string& out) {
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

// ---- Writing ----

namespace {

// Whether any of eight bytes needs an escape: a control byte, a quote or a backslash. Each test
// sets a byte's high bit exactly when that byte matches; bytes of UTF-8 sequences never do.
bool block_needs_escape(uint64_t bytes) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const uint64_t quote = bytes ^ (kOnes * '"');
    const uint64_t backslash = bytes ^ (kOnes * '\\');
    const uint64_t below_space = bytes - kOnes * 0x20;
    const uint64_t zero_quote = quote - kOnes;
    const uint64_t zero_backslash = backslash - kOnes;
    return ((below_space & ~bytes) | (zero_quote & ~quote) | (zero_backslash & ~backslash)) & kHighs;
}

}  // namespace

void json_escape_append(std::string& out, const std::string& text) {
    // Bytes that need no escape are appended a run at a time, and looked at eight at a time:
    // traces escape every span's text.
    const char* data = text.data();
    const size_t size = text.size();
    size_t run = 0;
    size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            uint64_t block;
            std::memcpy(&block, data + i, 8);
            if (!block_needs_escape(block)) {
                i += 8;
                continue;
            }
        }
        const char c = data[i];
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(data + run, i - run);
        run = ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buffer;
            }
        }
    }
    out.append(data + run, size - run);
}

std::string json_escape_str(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    json_escape_append(out, text);
    return out;
}

void json_append_number(std::string& out, double number) {
    // Integral values within int64 print without a fraction; the rest (inf and nan
    // included) use "%g", as number_to_string does.
    out += number_to_string(number);
}

namespace {

void append_blanks(std::string& out, int indent, int level) {
    if (indent > 0) out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

void append_quoted(std::string& out, const std::string& text) {
    out += '"';
    json_escape_append(out, text);
    out += '"';
}

}  // namespace

void json_append(std::string& out, const LirnValue& value, int indent, int depth) {
    using Kind = LirnValue::Kind;
    // A script-supplied indent is capped so that a huge one cannot demand gigabytes of blanks.
    indent = std::min(indent, kMaxJsonIndent);
    const bool pretty = indent > 0;
    switch (value.kind()) {
        case Kind::Bool: out += value.b() ? "true" : "false"; return;
        case Kind::Number: json_append_number(out, value.number()); return;
        case Kind::String: append_quoted(out, value.s()); return;
        case Kind::List: {
            out += '[';
            if (!value.items().empty()) {
                if (pretty) out += '\n';
                for (size_t i = 0; i < value.items().size(); ++i) {
                    append_blanks(out, indent, depth + 1);
                    json_append(out, value.items()[i], indent, depth + 1);
                    if (i + 1 < value.items().size()) out += ',';
                    if (pretty) out += '\n';
                }
                append_blanks(out, indent, depth);
            }
            out += ']';
            return;
        }
        case Kind::Dict: {
            out += '{';
            if (!value.entries().empty()) {
                // Sorted keys make the text the same for the same value.
                std::vector<const LirnValue::DictEntries::value_type*> sorted;
                sorted.reserve(value.entries().size());
                for (const auto& entry : value.entries()) sorted.push_back(&entry);
                std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
                if (pretty) out += '\n';
                for (size_t i = 0; i < sorted.size(); ++i) {
                    append_blanks(out, indent, depth + 1);
                    append_quoted(out, sorted[i]->first);
                    out += pretty ? ": " : ":";
                    json_append(out, sorted[i]->second, indent, depth + 1);
                    if (i + 1 < sorted.size()) out += ',';
                    if (pretty) out += '\n';
                }
                append_blanks(out, indent, depth);
            }
            out += '}';
            return;
        }
        case Kind::Null:
        case Kind::Bytes:
        default: out += "null"; return;
    }
}

void json_write(const LirnValue& value, std::ostream& out, int indent, int depth) {
    std::string text;
    json_append(text, value, indent, depth);
    out << text;
}

std::string json_stringify(const LirnValue& value, int indent) {
    std::string out;
    json_append(out, value, indent, 0);
    return out;
}

}  // namespace lirn
