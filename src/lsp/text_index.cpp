// Line index of a document: byte offsets to and from protocol positions (line, UTF-16 unit).
#include "lsp/text_index.h"

#include <algorithm>

namespace lirn::lsp {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is malformed.
size_t sequence_length(std::string_view text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint32_t cp = 0;
    uint32_t min_cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min_cp = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min_cp = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min_cp = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(c)) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min_cp || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return length;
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
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace lirn::lsp
