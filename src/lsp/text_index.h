// Line index of a document: byte offsets to and from protocol positions (line, UTF-16 unit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lirn::lsp {

struct Position {
    int64_t line = 0;       // zero-based
    int64_t character = 0;  // UTF-16 code units from the line's start
};

struct Range {
    Position start;
    Position end;
};

class TextIndex {
public:
    explicit TextIndex(std::string_view text);

    // Position of a byte offset; offsets past the end clamp to the end.
    Position position(size_t offset) const;
    // Byte offset of a position; a line or character past the end clamps to the line's or text's end.
    size_t offset(Position position) const;
    // Byte offset of a lexer position (1-based line, 1-based byte column).
    size_t offset_of_lexer(int32_t line, int32_t col) const;
    Range range(size_t begin, size_t end) const { return {position(begin), position(end)}; }
    size_t size() const { return text_.size(); }

private:
    size_t line_end(size_t line) const;

    std::string_view text_;
    std::vector<size_t> line_starts_;
};

// `text` with every malformed UTF-8 sequence replaced by U+FFFD, so that it can go into JSON.
std::string valid_utf8(std::string_view text);

}  // namespace lirn::lsp
