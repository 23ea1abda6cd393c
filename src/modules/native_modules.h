// The codec->, hash-> and image-> module families, dispatched outside the interpreter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/value.h"

namespace lirn {

// Turns a value into its display text (the interpreter's to_string).
using ValueToText = std::function<std::string(const LirnValue&)>;

// Runs module->function(args). Null means the call is not one of these modules' functions
// (or the function's own "nothing" result; see each family). hash->sha1 and hash->sha512
// throw std::runtime_error, a host error that scripts cannot catch.
LirnValue eval_modules(const std::string& module, const std::string& function, const std::vector<LirnValue>& args,
                       const ValueToText& to_text);

}  // namespace lirn
