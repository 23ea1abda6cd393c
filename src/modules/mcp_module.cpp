// The mcp module: mcp->call and mcp->tools over the MCP servers a script declared.
#include "modules/mcp_module.h"

#include <stdexcept>

#include "interop/mcp_client.h"
#include "orchestration/tool_source.h"

namespace lirn {

namespace {

// Serves the two script functions by finding the name in kFunctions and running its handler. A
// handler checks its arguments, gets the server from server_named and talks to it through
// IToolSource; call also looks for an mcp::Client behind that interface, because its outcome can
// carry structured content. Failures are thrown as std::runtime_error with the error kind at the
// front of the message.
[[noreturn]] void usage_fail(const std::string& usage) {
    throw std::runtime_error("ValueError: mcp->" + usage);
}

std::shared_ptr<IToolSource> server_named(const std::shared_ptr<ToolSourceRegistry>& sources,
                                          const LirnValue& name) {
    // A null registry and an unknown name end in the same error, so callers need not test sources
    // themselves.
    std::shared_ptr<IToolSource> source = sources ? sources->find(name.s()) : nullptr;
    if (!source) throw std::runtime_error("ProviderError: MCP server '" + name.s() + "' is not declared");
    return source;
}

// The structured content when the server sent one, else the joined text.
LirnValue call(const std::shared_ptr<ToolSourceRegistry>& sources, const std::vector<LirnValue>& args,
               const ExecutionControl& control) {
    const char* usage = "call expects a server name, a tool name and an optional dictionary of arguments";
    // The size is tested first, which makes reading args[0] and args[1] valid. The optional third
    // argument is checked after its default is in place.
    if (args.size() < 2 || args.size() > 3 || !args[0].is_string() || !args[1].is_string()) usage_fail(usage);
    // Without a third argument the tool is called with an empty dictionary, not with null.
    LirnValue arguments = args.size() == 3 ? args[2] : LirnValue::make_dict();
    if (!arguments.is_dict()) usage_fail(usage);
    std::shared_ptr<IToolSource> source = server_named(sources, args[0]);
    mcp::CallOutcome outcome;
    // Only the client branch can fill outcome.structured. A source of another type gives text and
    // an error flag, so its answer reaches the script as a string.
    if (auto client = std::dynamic_pointer_cast<mcp::Client>(source)) {
        outcome = client->call(args[1].s(), mcp::to_json(arguments), control);
    } else {
        ToolResult result = source->call_tool({"", args[1].s(), mcp::to_json(arguments)}, control);
        outcome.text = std::move(result.text);
        outcome.is_error = result.is_error;
    }
    // Tested before the structured content, so an outcome marked as an error raises even if it
    // carries some.
    if (outcome.is_error) {
        throw std::runtime_error("ToolError: MCP server '" + args[0].s() + "' tool '" + args[1].s() + "': " + outcome.text);
    }
    if (outcome.structured) return std::move(*outcome.structured);
    return LirnValue::make_string(std::move(outcome.text));
}

LirnValue tools(const std::shared_ptr<ToolSourceRegistry>& sources, const std::vector<LirnValue>& args,
                const ExecutionControl& control) {
    if (args.size() != 1 || !args[0].is_string()) usage_fail("tools expects a server name");
    LirnValue list = LirnValue::make_list();
    for (const ToolDefinition& definition : server_named(sources, args[0])->list_tools(control)) {
        LirnValue entry = LirnValue::make_dict();
        entry.mut_entries().emplace("name", LirnValue::make_string(definition.name));
        entry.mut_entries().emplace("description", LirnValue::make_string(definition.description));
        // The schema is held as JSON text and converted here, so the script gets a value it can
        // walk through.
        entry.mut_entries().emplace("input_schema", mcp::from_json(definition.parameters_json));
        list.mut_items().push_back(std::move(entry));
    }
    return list;
}

using McpFunction = LirnValue (*)(const std::shared_ptr<ToolSourceRegistry>&, const std::vector<LirnValue>&,
                                  const ExecutionControl&);
struct McpFunctionEntry {
    const char* name;
    McpFunction run;
};
// is_mcp_function and mcp_module_call both search this table, so one new row makes a function
// known to both.
const McpFunctionEntry kFunctions[] = {{"call", call}, {"tools", tools}};

const McpFunctionEntry* find_function(const std::string& name) {
    for (const McpFunctionEntry& entry : kFunctions) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

}  // namespace

bool is_mcp_function(const std::string& function) { return find_function(function) != nullptr; }

LirnValue mcp_module_call(const std::shared_ptr<ToolSourceRegistry>& sources, const std::string& function,
                          const std::vector<LirnValue>& args, const ExecutionControl& control) {
    const McpFunctionEntry* entry = find_function(function);
    // A caller that asks is_mcp_function first does not get here; the test keeps a direct call
    // from using a null entry.
    if (entry == nullptr) throw std::runtime_error("unknown builtin: mcp->" + function);
    return entry->run(sources, args, control);
}

}  // namespace lirn
