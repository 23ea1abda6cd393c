// The MCP server side: answers a client on standard input and output with a fixed set of
// tools, each call running on its own thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "orchestration/tool_source.h"

namespace lirn::mcp {

// Runs one call: `arguments_json` is the call's arguments object; `started` receives the
// flag that cancels the call (the client cancelled it or went away).
using ToolRunner =
    std::function<ToolResult(const std::string& arguments_json, const std::function<void(const CancelFlag&)>& started)>;

struct ServedTool {
    ToolDefinition definition;
    ToolRunner run;
};

// Serves `tools` on descriptors `in` and `out` until the client closes its end, then lets
// the calls under way answer; `stop` being set ends it sooner, cancelling those calls. Only protocol messages reach
// `out`. Returns 0, or 1 when the client sent more than `max_message_bytes` in one message.
int serve(int in, int out, const std::vector<ServedTool>& tools, const CancelFlag& stop, size_t max_message_bytes);

}  // namespace lirn::mcp
