// The numbers of a trace line: span ids in hex, integers and doubles in decimal. Each writer
// puts its digits at `at`, which must have room for them, and returns their end: a span's
// line is sized once and then filled through a pointer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lirn {

// Room for the longest text write_integer or write_double writes.
constexpr size_t kNumberChars = 32;

// The 16 hex digits of `bits`, zeros included, most significant first.
char* write_hex16(char* at, uint64_t bits);

// The decimal digits of `value`, with a sign when it is negative.
char* write_integer(char* at, int64_t value);

// The shortest text that reads back as `value` (finite), exactly as std::to_chars writes it.
char* write_double(char* at, double value);

}  // namespace lirn
