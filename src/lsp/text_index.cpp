// Line index of a document: byte offsets to and from protocol positions (line, UTF-16 unit).
#include "lsp/text_index.h"

#include <algorithm>

#include "core/text_codes.h"

namespace lirn::lsp {

namespace {

// Converts between byte offsets, protocol positions and lexer positions over a table of line
// starts built once, in the constructor. A lookup picks the line from that table, then walks that
// line's bytes counting UTF-16 units, so its cost follows the line's length. The index only views
// the text, which must outlive it unchanged. Offsets inside the text come from byte arithmetic
// alone; UTF-8 is validated only when text is cleaned for output.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is malformed.
size_t sequence_length(std::string_view text, size_t at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) return 1;
    size_t length = 0;
    return check_utf8_sequence(text, at, length) == Utf8Fault::None ? length : 0;
}

// UTF-16 units of the character whose first byte is `c` (a stray continuation byte counts as none).
int64_t utf16_units(unsigned char c) {
    if (is_continuation(c)) return 0;
    return (c & 0xF8) == 0xF0 ? 2 : 1;
}

}  // namespace

TextIndex::TextIndex(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
}

size_t TextIndex::line_end(size_t line) const {
    if (line + 1 < line_starts_.size()) {
        size_t end = line_starts_[line + 1] - 1;  // the '\n'
        if (end > line_starts_[line] && text_[end - 1] == '\r') --end;
        return end;
    }
    return text_.size();
}

Position TextIndex::position(size_t offset) const {
    offset = std::min(offset, text_.size());
    // Finds the first line starting after the offset; the line before it holds the offset. The
    // table begins with 0, so stepping back one is always possible.
    auto next = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    size_t line = static_cast<size_t>(next - line_starts_.begin()) - 1;
    int64_t units = 0;
    for (size_t i = line_starts_[line]; i < offset; ++i) units += utf16_units(static_cast<unsigned char>(text_[i]));
    return {static_cast<int64_t>(line), units};
}

size_t TextIndex::offset(Position position) const {
    if (position.line < 0) return 0;
    if (static_cast<uint64_t>(position.line) >= line_starts_.size()) return text_.size();
    size_t line = static_cast<size_t>(position.line);
    size_t at = line_starts_[line];
    size_t end = line_end(line);
    int64_t units = 0;
    // Moves by whole characters, so a position between the two units of a surrogate pair lands
    // after the character: in "a", a four-byte character, "b", characters 2 and 3 both give offset
    // 5. A negative character gives the line's start.
    while (at < end && units < position.character) {
        units += utf16_units(static_cast<unsigned char>(text_[at]));
        ++at;
        while (at < end && is_continuation(static_cast<unsigned char>(text_[at]))) ++at;
    }
    return at;
}

size_t TextIndex::offset_of_lexer(int32_t line, int32_t col) const {
    if (line < 1) return 0;
    if (static_cast<size_t>(line) > line_starts_.size()) return text_.size();
    size_t start = line_starts_[static_cast<size_t>(line) - 1];
    size_t column = col < 1 ? 0 : static_cast<size_t>(col) - 1;
    // Clamped to the text's end only, so a column past its line reaches into the following lines.
    return std::min(start + column, text_.size());
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t length = sequence_length(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte lets valid text right after a broken lead byte survive: C3 28
            // becomes U+FFFD and "(".
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace lirn::lsp
