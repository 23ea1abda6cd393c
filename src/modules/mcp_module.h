// The mcp module: mcp->call and mcp->tools over the MCP servers a script declared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/execution_control.h"
#include "core/value.h"

namespace lirn {

class ToolSourceRegistry;

// Whether `function` is one of the module's functions (others are unknown builtins).
bool is_mcp_function(const std::string& function);

// Serves `mcp->function(args...)`. `sources` is null when the script declared no server.
// Failures throw std::runtime_error with a kind prefix (ProviderError, ToolError, TimeoutError,
// ValueError); an interruption of `control` propagates as ExecutionInterrupted.
LirnValue mcp_module_call(const std::shared_ptr<ToolSourceRegistry>& sources, const std::string& function,
                          const std::vector<LirnValue>& args, const ExecutionControl& control);

}  // namespace lirn
