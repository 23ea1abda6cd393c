// JSON across the interop boundary: the strict encoder of requests and the strict reading of responses.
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

// Reads RFC 8259 JSON exactly, strings as validated UTF-8: the whole text, one value followed
// by nothing but white space. A value may sit at depth 256 (the top-level value is at 0) but
// not deeper. Every error is an InteropError.
LirnValue read_json(std::string_view text);

}  // namespace lirn::interop
