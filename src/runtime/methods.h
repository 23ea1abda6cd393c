// The method catalogues of lists, strings and numbers, as pure functions of values.
//
// The interpreter handles what needs its state (append/pop write-back, run,
// new, current) and asks these for the rest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/regex.h"
#include "core/value.h"

namespace lirn {

using MethodArgs = std::vector<LirnValue>;

// Each returns nothing when its catalogue lacks the method, so the caller falls
// back to the general catalogue.
std::optional<LirnValue> list_method(const std::string& name, const LirnValue& list, const MethodArgs& args);
// `check` runs between slices of regular-expression matching and throws to stop it.
std::optional<LirnValue> string_method(const std::string& name, const std::string& text, const MethodArgs& args,
                                      const MatchCheck& check);
std::optional<LirnValue> number_method(const std::string& name, double number);

// ASCII-only case conversion: bytes of multi-byte UTF-8 characters stay as they are.
std::string ascii_upper(std::string text);
std::string ascii_lower(std::string text);

}  // namespace lirn
