// The table `module->function(...)` calls are dispatched through. The evaluator looks a
// module up by name and hands the call over; the module layer defines the table
// (modules/module_table.cpp), so adding a module touches that table and nothing here.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/log.h"
#include "core/value.h"

namespace lirn {

class ExecutionControl;
struct RuntimeContext;

// One module call as its handler sees it.
struct ModuleCall {
    const std::string& module;
    const std::string& function;
    const std::vector<LirnValue>& args;
    const ExecutionControl& control;
    RuntimeContext& context;
    Env& scope;         // the caller's: sql->use and shell->exec bind names in it
    uint64_t owner;     // tells the calling fiber's SQL transactions from others'
    std::ostream& err;  // where a command's diagnostics go
    const LogSink& log;
};

// No value means the module has no such function: the evaluator reports an unknown builtin.
using ModuleHandler = std::optional<LirnValue> (*)(const ModuleCall& call);

struct ModuleEntry {
    const char* name;
    ModuleHandler handler;
    bool serialised;  // runs under the run's native lock
};

// Every module's entry, and the entry of the module called `name` (null when there is none).
std::span<const ModuleEntry> module_handlers();
const ModuleEntry* find_module_handler(std::string_view name);

}  // namespace lirn
