// The built-in modules' functions (`module->function(...)`), one line each, for hover and completion.
#pragma once

#include <span>
#include <string_view>

namespace lirn::lsp {

struct ModuleFunction {
    std::string_view module;
    std::string_view function;
    std::string_view params;  // as written between the parentheses
    std::string_view summary;
};

// Every entry, grouped by module in a stable order.
std::span<const ModuleFunction> module_functions();

// The entry for `module->function`, or null.
const ModuleFunction* find_module_function(std::string_view module, std::string_view function);

// Whether `name` is a built-in module that `->` calls.
bool is_module(std::string_view name);

}  // namespace lirn::lsp
