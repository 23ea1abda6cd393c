// The deterministic JSON writer every part of the system shares.
#include "core/json_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lirn {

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

bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

// Writes `c` at `at` as it stands in a JSON string, escaped or not; returns the end.
char* put_escaped_byte(char* at, char c) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_escape(c)) {
        *at = c;
        return at + 1;
    }
    *at++ = '\\';
    switch (c) {
        case '"': *at = '"'; return at + 1;
        case '\\': *at = '\\'; return at + 1;
        case '\b': *at = 'b'; return at + 1;
        case '\t': *at = 't'; return at + 1;
        case '\n': *at = 'n'; return at + 1;
        case '\f': *at = 'f'; return at + 1;
        case '\r': *at = 'r'; return at + 1;
        default:
            std::memcpy(at, "u00", 3);
            at[3] = kHexDigits[byte >> 4];
            at[4] = kHexDigits[byte & 0xf];
            return at + 5;
    }
}

// Copies a text of 2 to 7 bytes that needs no escape; false, with nothing written, when it
// needs one. Its first and last four bytes (two, for 2 or 3) are read as two words that may
// overlap, and tested as one: fixed-size reads cost less than a copy of variable length.
bool copy_short_text(char* at, std::string_view text) {
    const size_t size = text.size();
    constexpr uint64_t kSpaces = 0x2020202000000000ULL;  // fill that needs no escape
    if (size >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, text.data(), 4);
        std::memcpy(&tail, text.data() + size - 4, 4);
        if (block_needs_escape(head | static_cast<uint64_t>(tail) << 32)) return false;
        std::memcpy(at, &head, 4);
        std::memcpy(at + size - 4, &tail, 4);
        return true;
    }
    uint16_t head, tail;
    std::memcpy(&head, text.data(), 2);
    std::memcpy(&tail, text.data() + size - 2, 2);
    if (block_needs_escape(head | static_cast<uint64_t>(tail) << 16 | kSpaces)) return false;
    std::memcpy(at, &head, 2);
    std::memcpy(at + size - 2, &tail, 2);
    return true;
}

// Escapes text of any length eight bytes at a time. Out of line, so that the short texts most
// calls bring do not pay for the registers its loop needs.
[[gnu::noinline]] char* escape_blocks(char* at, std::string_view text) {
    // Eight bytes are copied at a time whether they need an escape or not: the room for the
    // worst case covers the copy, and a block that does need one is redone a byte at a time.
    const char* in = text.data();
    const char* const end = in + text.size();
    while (end - in >= 8) {
        uint64_t block;
        std::memcpy(&block, in, 8);
        std::memcpy(at, &block, 8);
        if (block_needs_escape(block)) {
            at = put_escaped_byte(at, *in++);
        } else {
            in += 8;
            at += 8;
        }
    }
    if (in == end) return at;
    // The last few bytes: when the eight that end the text need no escape, the ones already
    // written among them were written as they are, so the eight can be written again over them.
    const size_t left = static_cast<size_t>(end - in);
    if (text.size() >= 8) {
        uint64_t block;
        std::memcpy(&block, end - 8, 8);
        if (!block_needs_escape(block)) {
            std::memcpy(at + left - 8, &block, 8);
            return at + left;
        }
    }
    for (; in < end; ++in) {
        if (needs_escape(*in)) {
            at = put_escaped_byte(at, *in);
        } else {
            *at++ = *in;
        }
    }
    return at;
}

}  // namespace

void json_escape_append(std::string& out, std::string_view text) {
    // Bytes that need no escape are appended a run at a time, and looked at eight at a time.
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
        if (!needs_escape(c)) {
            ++i;
            continue;
        }
        out.append(data + run, i - run);
        run = ++i;
        char escape[kMaxJsonEscapeBytes];
        out.append(escape, put_escaped_byte(escape, c));
    }
    out.append(data + run, size - run);
}

char* json_escape_into(char* at, std::string_view text) {
    if (text.size() >= 2 && text.size() < 8 && copy_short_text(at, text)) return at + text.size();
    return escape_blocks(at, text);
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
    append_number(out, number);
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
