// The method catalogues of lists, strings and numbers, as pure functions of values, in one
// table by method number (frontend/module_catalog.h).
//
// The fiber handles what needs its state (append/pop write-back, run, new, current) and
// the methods every value answers the same way, and asks this table for the rest.
#pragma once

#include <span>
#include <string>

#include "core/value.h"
#include "frontend/module_catalog.h"
#include "runtime/regex.h"

namespace lirn {

using MethodArgs = std::span<const LirnValue>;

// One method on one kind of receiver. `check` runs between slices of regular-expression
// matching and throws to stop it.
using ListMethod = LirnValue (*)(const LirnValue& list, MethodArgs args);
using StringMethod = LirnValue (*)(const std::string& text, MethodArgs args, const MatchCheck& check);
using NumberMethod = LirnValue (*)(double number, MethodArgs args);

// What a method does to each kind of receiver; null where that kind has no such method, so the
// caller falls back to what every value answers.
struct MethodKinds {
    ListMethod list = nullptr;
    StringMethod string = nullptr;
    NumberMethod number = nullptr;
};

const MethodKinds& method_kinds(MethodId id);

// ASCII-only case conversion: bytes of multi-byte UTF-8 characters stay as they are.
std::string ascii_upper(std::string text);
std::string ascii_lower(std::string text);

}  // namespace lirn
