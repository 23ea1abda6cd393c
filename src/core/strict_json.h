// The one strict JSON reader: RFC 8259 and nothing more, with UTF-8 checked byte by byte.
// Each user names its depth limit and how an error is raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text_codes.h"
#include "core/value.h"

namespace lirn {

struct StrictJsonRules {
    // A value may sit this many arrays and objects deep (the top-level value is at 0), not deeper.
    int max_depth = 128;
    // Raises the reader's error with `message`; it must throw.
    void (*fail)(const char* message) = nullptr;
    // A number too small for a double reads as the nearest one (0 or a subnormal) instead of failing.
    bool round_tiny_numbers = false;
    // A high surrogate escape with no escape after it is reported as unpaired rather than as invalid JSON.
    bool name_lone_high_surrogate = false;
    // A UTF-8 sequence is judged byte by byte from its lead: a lead that starts no shortest
    // form (0xC0, 0xC1, above 0xF4) is a bad lead, and a sequence the text cuts short is
    // incomplete only when every byte it has is a continuation. Otherwise those read as a bad
    // code point, and any sequence longer than the rest of the text as incomplete.
    bool judge_utf8_bytewise = false;
};

class StrictJsonReader {
public:
    StrictJsonReader(std::string_view text, const StrictJsonRules& rules) : text_(text), rules_(rules) {}

    // One value starting at `pos` (after white space), leaving `pos` after it.
    LirnValue value(int depth = 0);
    // One string starting at `pos`, which must be its opening quote.
    std::string string();
    // The whole text: one value followed by nothing but white space.
    LirnValue document();

    size_t pos = 0;

private:
    [[noreturn]] void fail(const char* message) const;
    void skip_ws();
    bool at_end() const { return pos >= text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos]); }
    LirnValue object(int depth);
    LirnValue array(int depth);
    LirnValue number();
    LirnValue word(std::string_view word, LirnValue result);
    void escape(std::string& out);
    uint32_t hex4();
    void utf8_sequence(std::string& out);
    Utf8Fault bytewise_utf8_fault(size_t& length) const;

    std::string_view text_;
    StrictJsonRules rules_;
};

}  // namespace lirn
