// The catalogue of what scripts can call by name: every module function of
// `module->function(...)` and every method on values, with their parameters, results,
// errors and a one-line description. The linter, the documentation and editor tooling
// read it; a test checks it against the runtime's dispatch.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lirn {

struct ModuleInfo {
    const char* name;
    const char* summary;
    bool any_function;  // every function name does the same thing (sleep)
};

struct ModuleFunction {
    const char* module;
    const char* name;
    const char* params;   // as written in a call, e.g. "path, raw?"
    const char* result;
    const char* errors;   // what goes wrong and how it shows
    const char* summary;
};

// Which values a method applies to.
enum class Receiver { List, String, Number, Any };

// Every method of the catalogue, numbered once: the evaluator finds a method by its number.
enum class MethodId : uint8_t {
    None,
    Append,
    Pop,
    Join,
    First,
    Last,
    Reverse,
    Length,
    Len,
    Size,
    Contains,
    Includes,
    IsEmpty,
    Empty,
    Find,
    Index,
    StartsWith,
    EndsWith,
    Strip,
    Trim,
    LStrip,
    RStrip,
    Upper,
    Lower,
    Repeat,
    ToInt,
    ToFloat,
    Match,
    FindAll,
    Replace,
    Split,
    Test,
    Matches,
    Sub,
    ToStr,
    Str,
    Abs,
    Floor,
    Ceil,
    Round,
    Run,
    New,
    Current,
    Count
};

struct MethodInfo {
    MethodId id;
    const char* name;
    Receiver receiver;
    const char* params;
    const char* summary;
};

std::span<const ModuleInfo> modules();
std::span<const ModuleFunction> module_functions();
std::span<const MethodInfo> methods();

const ModuleInfo* find_module(std::string_view name);
const ModuleFunction* find_module_function(std::string_view module, std::string_view name);
// The method called `name`; MethodId::None for a name no value has.
MethodId method_id(std::string_view name);
// Whether some receiver has a method of this name.
bool is_method_name(std::string_view name);
const char* receiver_name(Receiver receiver);

}  // namespace lirn
