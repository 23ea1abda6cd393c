// PDF content streams and ToUnicode CMaps: text operators, string bodies, code maps.
#include <algorithm>

#include "modules/pdf.h"
#include "core/text_codes.h"

namespace lirn {

namespace {

// Decodes PDF strings and maps their character codes to UTF-8 text. CmapScanner reads a ToUnicode
// CMap and fills a code map through cmap_add, with keys held as raw bytes. extract_text walks a
// content stream, cuts out string bodies, undoes their escapes or hex digits, and runs the bytes
// through apply_cmap with that map. The map therefore has to be filled before text is extracted.
// Scanning helpers share a `pos` reference that they leave behind what they consumed, and
// tidy_pdf_text cleans up line breaks and control characters.
bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decides which bytes stand for themselves when the code map has no entry for them; other unmapped
// bytes are dropped.
bool is_kept_without_map(unsigned char c) { return (c >= 32 && c <= 127) || c == '\n'; }

// ToUnicode destinations are UTF-16BE, so a value above U+FFFF read as one
// number is two code units: a surrogate pair, or two characters (a ligature).
std::string destination_text(uint32_t value) {
    std::string out;
    if (value < 0x10000) {
        append_utf8(out, value);
        return out;
    }
    // D83DDE00 splits into D83D and DE00, a surrogate pair that gives U+1F600. 00660069 splits
    // into 0066 and 0069 and gives the two letters "fi".
    uint32_t high = value >> 16, low = value & 0xFFFF;
    if (high >= 0xD800 && high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
    } else {
        append_utf8(out, high);
        append_utf8(out, low);
    }
    return out;
}

// A code written in upper-case hex with at least `width` digits ("%02X", "%04X").
std::string code_hex(uint32_t code, int width) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Eight places are enough, as a 32-bit code has at most eight hex digits. They are produced
    // lowest first and then copied out backwards.
    char reversed[8];
    int length = 0;
    do {
        reversed[length++] = kDigits[code & 15];
        code >>= 4;
    } while (code != 0);
    // max() keeps the padding count from going negative, and so from becoming a huge size_t, when
    // the code has more digits than `width`.
    std::string out(static_cast<size_t>(std::max(width - length, 0)), '0');
    while (length > 0) out += reversed[--length];
    return out;
}

// Scanner state over one CMap text.
class CmapScanner {
public:
    CmapScanner(std::string_view text, PdfCodeMap& map, size_t max_codes)
        : text_(text), map_(map), max_codes_(max_codes) {}

    // Counts accepted entries, not growth of the map: a repeated code counts again, and the extra
    // one-byte key made by cmap_add does not count.
    size_t added() const { return added_; }

    void run() {
        // One round handles a section or steps over one byte, so the constant limits the work on
        // text that holds no sections. `done_` ends this loop as well as the section loops.
        for (int i = 0; i < kPdfCmapIterations && !done_; ++i) {
            skip_space();
            if (at_end()) return;
            if (starts_with("beginbfchar")) {
                // Each step equals the length of its keyword, leaving the section reader just
                // behind it.
                pos_ += 11;
                char_section();
            } else if (starts_with("begincidchar")) {
                pos_ += 12;
                char_section();
            } else if (starts_with("beginbfrange")) {
                pos_ += 12;
                range_section();
            } else {
                ++pos_;
            }
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    bool starts_with(std::string_view word) const { return text_.substr(pos_).starts_with(word); }
    void skip_space() {
        while (!at_end() && is_pdf_space(text_[pos_])) ++pos_;
    }

    // "<...>" after optional white space; empty when no "<" follows. A token
    // longer than the limit is cut and its next byte taken as the closing ">".
    std::string_view read_token() {
        skip_space();
        if (at_end() || text_[pos_] != '<') return {};
        // Excludes the "<" from the token, and the length limit is measured from here too.
        size_t start = ++pos_;
        while (!at_end() && text_[pos_] != '>' && pos_ - start < kPdfMaxHexToken) ++pos_;
        std::string_view token = text_.substr(start, pos_ - start);
        if (!at_end()) ++pos_;
        return token;
    }

    // Every map entry goes through here, so one CMap cannot add more than its share.
    void add(const std::string& code, uint32_t value) {
        // Setting `done_` instead of merely refusing the entry makes all the enclosing loops stop,
        // so an overfull CMap is not scanned to its end.
        if (added_ >= max_codes_) {
            done_ = true;
            return;
        }
        cmap_add(map_, code, value);
        ++added_;
    }

    void char_section() {
        for (int i = 0; i < kPdfCmapIterations && !done_; ++i) {
            skip_space();
            if (at_end()) {
                // Text that ends inside a section leaves nothing for run() to look at, so the
                // whole scan stops.
                done_ = true;
                return;
            }
            // Matches the closing word of both bfchar and cidchar sections. It is not consumed
            // here; run() steps over it byte by byte.
            if (starts_with("end")) return;
            if (text_[pos_] != '<') {
                ++pos_;
                continue;
            }
            std::string_view source = read_token();
            std::string_view destination = read_token();
            // A pair with an empty or absent half is dropped. read_token consumes nothing but
            // white space when no "<" follows, so the text after a lone source code is still
            // scanned.
            if (!source.empty() && !destination.empty()) add(std::string(source), hex_to_uint(destination));
        }
    }

    void range_section() {
        for (int i = 0; i < kPdfCmapIterations && !done_; ++i) {
            skip_space();
            if (at_end()) {
                done_ = true;
                return;
            }
            if (starts_with("endbfrange")) return;
            if (text_[pos_] != '<') {
                ++pos_;
                continue;
            }
            std::string_view low_token = read_token();
            std::string_view high_token = read_token();
            if (low_token.empty() || high_token.empty()) {
                ++pos_;
                continue;
            }
            uint32_t low = hex_to_uint(low_token), high = hex_to_uint(high_token);
            // Codes are rebuilt as hex text for cmap_add, so the width decides the key length: a
            // low code of one or two digits gives one-byte keys, a longer one is padded to at
            // least two bytes.
            int width = low_token.size() < 3 ? 2 : 4;
            skip_space();
            if (at_end()) {
                done_ = true;
                return;
            }
            if (text_[pos_] == '<') {
                // The base is read before the bounds are compared, so a reversed range is consumed
                // whole and the next round starts on a new range.
                uint32_t base = hex_to_uint(read_token());
                if (high < low) continue;
                // Counting in 64 bits matters for 0 to FFFFFFFF, whose count would wrap to 0 in 32
                // bits. For <0041> <0043> <0061> the count is 3, and codes 0041 to 0043 map to
                // "a", "b" and "c".
                uint64_t count = std::min<uint64_t>(uint64_t{high} - low + 1, kPdfMaxRangeCodes);
                for (uint32_t k = 0; k < count && !done_; ++k) add(code_hex(low + k, width), base + k);
            } else if (text_[pos_] == '[') {
                ++pos_;
                array_destinations(low, width);
            }
        }
    }

    // Gives each listed destination to the next code: low 0010 with [<0041> <0042>] maps 0010 to
    // "A" and 0011 to "B". The length of the list decides how many codes are mapped; the high code
    // of the range is not consulted.
    void array_destinations(uint32_t low, int width) {
        uint32_t k = 0;
        for (int i = 0; i < kPdfMaxArrayIterations && !done_; ++i) {
            skip_space();
            if (at_end() || text_[pos_] == ']') break;
            if (text_[pos_] == '<') {
                add(code_hex(low + k, width), hex_to_uint(read_token()));
                ++k;
            } else {
                ++pos_;
            }
        }
        // Steps over the bracket only if the loop stopped on it, since the loop can also end at
        // its limit or at the end of the text.
        if (!at_end() && text_[pos_] == ']') ++pos_;
    }

    std::string_view text_;
    PdfCodeMap& map_;
    size_t max_codes_;
    size_t pos_ = 0;
    size_t added_ = 0;
    bool done_ = false;
};

// Body of a literal string starting after its "(": up to the matching ")",
// nested pairs counted, escaped bytes skipped. `pos` ends behind the ")".
std::string_view literal_body(std::string_view s, size_t& pos) {
    size_t start = pos;
    int depth = 1;
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '\\') {
            // Skipping both bytes keeps an escaped parenthesis out of the depth count. With a
            // backslash as the last byte this runs one past the end, which the min() below
            // corrects.
            pos += 2;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) break;
        ++pos;
    }
    pos = std::min(pos, s.size());
    // The body is still escaped and keeps its inner parentheses: for "a(b)c) Tj" it is "a(b)c".
    // Without a closing ")" it reaches to the end of the input.
    std::string_view body = s.substr(start, pos - start);
    if (pos < s.size()) ++pos;
    return body;
}

// Body of a hex string starting after its "<", up to ">"; `pos` ends behind it.
std::string_view hex_body(std::string_view s, size_t& pos) {
    size_t close = s.find('>', pos);
    // An unclosed string takes everything that is left, and `pos` then stops at the end of the
    // input.
    size_t end = close == std::string_view::npos ? s.size() : close;
    std::string_view body = s.substr(pos, end - pos);
    pos = close == std::string_view::npos ? s.size() : close + 1;
    return body;
}

// Operator after an operand: white space skipped, then bytes up to a delimiter.
std::string_view read_operator(std::string_view s, size_t& pos, std::string_view delimiters) {
    while (pos < s.size() && is_pdf_space(s[pos])) ++pos;
    // Taken after the white space. The result is empty when a delimiter comes next, so a string
    // directly followed by another one has no operator.
    size_t start = pos;
    while (pos < s.size() && !is_pdf_space(s[pos]) && delimiters.find(s[pos]) == std::string_view::npos) ++pos;
    return s.substr(start, pos - start);
}

// Whether a TJ adjustment (digits, signs and full stops) is a number below the
// kerning gap; runs that are no number are ignored. Decided on the digits, so
// a run of any length costs one pass.
bool is_word_gap(std::string_view run) {
    size_t i = 0;
    bool negative = false;
    // One leading sign is accepted. A second sign, or one between digits, is rejected by the loop
    // below, so "--5" and "1-2" are no gaps.
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) negative = run[i++] == '-';
    size_t digits = 0, dots = 0;
    for (size_t j = i; j < run.size(); ++j) {
        if (run[j] == '.') {
            ++dots;
        } else if (run[j] >= '0' && run[j] <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    if (digits == 0 || dots > 1 || !negative) return false;
    size_t dot = run.find('.', i);
    std::string_view whole = run.substr(i, (dot == std::string_view::npos ? run.size() : dot) - i);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : run.substr(dot + 1);
    // Leading zeros go first so that the length test below counts significant digits: "-0005.20"
    // leaves "5" as its whole part.
    size_t lead = whole.find_first_not_of('0');
    whole = lead == std::string_view::npos ? std::string_view() : whole.substr(lead);
    const double limit = -kPdfKerningGap;
    // Four significant digits mean at least 1000, which settles the answer without converting a
    // long run. This relies on the limit being below 1000.
    if (whole.size() > 3) return true;
    double magnitude = 0;
    for (char c : whole) magnitude = magnitude * 10 + (c - '0');
    if (magnitude != limit) return magnitude > limit;
    // With whole parts equal, any nonzero digit after the full stop puts the number beyond the
    // limit; an exact match is not a gap.
    return fraction.find_first_not_of('0') != std::string_view::npos;
}

// A TJ array from behind its "[" up to "]": strings joined, wide gaps as blanks.
std::string read_tj_array(std::string_view s, size_t& pos) {
    // Collects decoded string bytes, still character codes and not text; extract_text applies the
    // code map to the joined result.
    std::string buffer;
    while (pos < s.size() && s[pos] != ']') {
        char c = s[pos];
        if (c == '(') {
            ++pos;
            buffer += dec_lit(literal_body(s, pos));
        } else if (c == '<') {
            ++pos;
            buffer += dec_hex(hex_body(s, pos));
        } else if (c == '%') {
            while (pos < s.size() && s[pos] != '\n' && s[pos] != '\r') ++pos;
        } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            size_t start = pos;
            while (pos < s.size() && ((s[pos] >= '0' && s[pos] <= '9') || s[pos] == '+' || s[pos] == '-' || s[pos] == '.')) ++pos;
            if (is_word_gap(s.substr(start, pos - start))) buffer += ' ';
        } else {
            ++pos;
        }
    }
    if (pos < s.size()) ++pos;
    return buffer;
}

}  // namespace

// Characters that are no hex digits still take a place and count as 0. Beyond eight digits the
// earliest ones are shifted out, so the last eight decide the value.
uint32_t hex_to_uint(std::string_view text) {
    uint32_t value = 0;
    for (char c : text) {
        value <<= 4;
        int digit = hex_digit_value(c);
        if (digit >= 0) value += static_cast<uint32_t>(digit);
    }
    return value;
}

// Turns the hex code into raw bytes, the form in which apply_cmap looks codes up: "0041" is stored
// as the bytes 00 41 and, by the rule below, also as the single byte 41. A later entry for the
// same code replaces the earlier one.
void cmap_add(PdfCodeMap& map, std::string_view hex, uint32_t codepoint) {
    std::string key;
    key.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int high = std::max(hex_digit_value(hex[i]), 0), low = std::max(hex_digit_value(hex[i + 1]), 0);
        key += static_cast<char>((high << 4) | low);
    }
    std::string value = destination_text(codepoint);
    // Two-byte codes 00xx also serve fonts that show the same glyph with one byte.
    if (key.size() == 2 && key[0] == '\0') map[key.substr(1)] = value;
    // The moves have to come last because the line above still reads both the key and the value.
    map[std::move(key)] = std::move(value);
}

// Adds to `map` without clearing it and returns how many entries were accepted, at most max_codes.
size_t parse_cmap(std::string_view text, PdfCodeMap& map, size_t max_codes) {
    CmapScanner scanner(text, map, max_codes);
    scanner.run();
    return scanner.added();
}

std::string apply_cmap(std::string_view bytes, const PdfCodeMap& map) {
    std::string out;
    // Without any map, bytes are taken as characters directly, and those that is_kept_without_map
    // refuses are left out.
    if (map.empty()) {
        for (char c : bytes) {
            if (is_kept_without_map(static_cast<unsigned char>(c))) out += c;
        }
        return out;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Two-byte codes are tried first, as their halves may also be valid one-byte codes. If the
        // map only has 00 41 for "A", the bytes 00 41 00 42 give "AB": the pair matches, then 00
        // is dropped and 42 is kept as a plain "B".
        if (i + 1 < bytes.size()) {
            auto two = map.find(std::string(bytes.substr(i, 2)));
            if (two != map.end()) {
                out += two->second;
                ++i;
                continue;
            }
        }
        auto one = map.find(std::string(1, bytes[i]));
        if (one != map.end()) {
            out += one->second;
        } else if (is_kept_without_map(static_cast<unsigned char>(bytes[i]))) {
            out += bytes[i];
        }
    }
    return out;
}

std::string dec_lit(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // A backslash with nothing behind it is kept as a character, which also keeps body[++i]
        // inside the string.
        if (c != '\\' || i + 1 == body.size()) {
            out += c;
            continue;
        }
        char next = body[++i];
        switch (next) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case '\r':
                // A backslash before an end of line continues the string on the next line.
                if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
                break;
            case '\n': break;
            default:
                if (next >= '0' && next <= '7') {
                    // One to three octal digits give one byte; higher bits are dropped.
                    unsigned value = static_cast<unsigned>(next - '0');
                    // Stops after three digits, so "\0053" is byte 5 followed by the character
                    // "3". "\101" is 65, the letter "A", and "\777" is 511, reduced to 255.
                    for (int digits = 1; digits < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
                         ++digits) {
                        value = value * 8 + static_cast<unsigned>(body[++i] - '0');
                    }
                    out += static_cast<char>(value & 0xFF);
                } else {
                    // "\(", "\)", "\\" and unknown escapes give the character itself.
                    out += next;
                }
        }
    }
    return out;
}

std::string dec_hex(std::string_view body) {
    std::string digits;
    digits.reserve(body.size() + 1);
    for (char c : body) {
        if (!is_pdf_space(c)) digits += c;
    }
    // A missing last digit counts as 0: "48656" is read as 48 65 60. The padding also guarantees
    // that digits[i + 1] exists in the loop below.
    if (digits.size() % 2 != 0) digits += '0';
    std::string out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        // hex_digit_value is negative for a character that is no hex digit; max() turns that into
        // 0 before the shift.
        int high = std::max(hex_digit_value(digits[i]), 0), low = std::max(hex_digit_value(digits[i + 1]), 0);
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

std::string extract_text(std::string_view s, const PdfCodeMap& map) {
    std::string out;
    bool in_text = false;
    size_t pos = 0;
    while (pos < s.size()) {
        char c = s[pos];
        if (is_pdf_space(c)) {
            ++pos;
            continue;
        }
        if (pos + 1 < s.size()) {
            if (c == 'B' && s[pos + 1] == 'T') {
                in_text = true;
                pos += 2;
                continue;
            }
            if (c == 'E' && s[pos + 1] == 'T') {
                // Ends the text object's line, but adds nothing before the first text or after an
                // existing line feed, so empty text objects leave no blank lines.
                if (!out.empty() && out.back() != '\n') out += '\n';
                in_text = false;
                pos += 2;
                continue;
            }
        }
        // Strings count only between BT and ET; elsewhere the scan moves on byte by byte.
        if (!in_text) {
            ++pos;
            continue;
        }
        if (c == '(') {
            ++pos;
            // The body is consumed before its operator is known, so a "BT" or "ET" inside the
            // string is not taken for an operator. A string followed by anything but a show
            // operator is discarded.
            std::string_view body = literal_body(s, pos);
            std::string_view op = read_operator(s, pos, "(<[");
            if (op == "Tj" || op == "'" || op == "\"") out += apply_cmap(dec_lit(body), map);
            // The ' operator moves to the next line before showing its string.
            if (op == "'") out += '\n';
        } else if (c == '<') {
            ++pos;
            if (pos < s.size() && s[pos] == '<') continue;
            std::string_view body = hex_body(s, pos);
            if (read_operator(s, pos, "([") == "Tj") out += apply_cmap(dec_hex(body), map);
        } else if (c == '[') {
            ++pos;
            std::string buffer = read_tj_array(s, pos);
            // The map is applied to the joined array, so a two-byte code split over two
            // neighbouring strings is still found if no blank was put between them.
            if (read_operator(s, pos, "(<[") == "TJ") out += apply_cmap(buffer, map);
        } else {
            ++pos;
        }
    }
    return out;
}

std::string tidy_pdf_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool line_feed_written = false;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            // Collapses a run of line feeds and drops leading ones: "A\n\nB" becomes "A\nB". A
            // blank between two line feeds ends the run, so both remain.
            if (!out.empty() && !line_feed_written) {
                out += '\n';
                line_feed_written = true;
            }
            continue;
        }
        line_feed_written = false;
        // The unsigned cast keeps UTF-8 bytes from 0x80 up, which would be negative and fail the
        // comparison where char is signed.
        if (c == '\t' || static_cast<unsigned char>(c) >= 32) out += c;
    }
    size_t first = out.find_first_not_of(" \t\n");
    // Nothing but blanks is left, so the result is empty, and parse callers can test for text with
    // empty().
    if (first == std::string::npos) return {};
    size_t last = out.find_last_not_of(" \t\n");
    return out.substr(first, last - first + 1);
}

}  // namespace lirn
