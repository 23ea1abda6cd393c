// JSON across the interop boundary: the strict encoder of requests and the strict reader of responses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "interop/process.h"
#include "core/value.h"

namespace lirn::interop {

// Largest integer magnitude a double holds exactly (2^53 - 1); numbers crossing must stay within it.
constexpr double kMaxExactInteger = 9007199254740991.0;

// The JSON text of `value` nested `depth` levels deep. Refuses what cannot cross: non-finite
// or inexact numbers, bytes, functions and database handles, too deep or too large values.
std::string encode(const LirnValue& value, int depth, const Limits& limits);

// Reads RFC 8259 JSON exactly, strings as validated UTF-8. Every error is an InteropError.
class InteropJsonReader {
public:
    // A value may sit at depth 256 (the top-level value is at 0) but not deeper.
    static constexpr int kMaxDepth = 256;

    explicit InteropJsonReader(std::string_view text) : text_(text) {}

    // One value starting at `pos` (after white space), leaving `pos` after it.
    LirnValue parse_value(int depth = 0);
    // One string starting at `pos`, which must be its opening quote.
    std::string parse_string();
    // The whole text: one value followed by nothing but white space.
    LirnValue parse_document();

    size_t pos = 0;

private:
    void skip_ws();
    bool at_end() const { return pos >= text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos]); }
    void expect_literal(std::string_view word);
    LirnValue parse_number();
    LirnValue parse_array(int depth);
    LirnValue parse_object(int depth);
    void parse_escape(std::string& out);
    uint32_t parse_hex4();
    void copy_utf8_sequence(std::string& out);

    std::string_view text_;
};

}  // namespace lirn::interop
