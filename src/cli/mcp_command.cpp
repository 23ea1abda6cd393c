// `lirn mcp serve`: offers a script's agents and chosen functions to MCP clients as tools over
// standard input and output.
#include <unistd.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "cli/commands.h"
#include "cli/run_options.h"
#include "cli/stop_signals.h"
#include "frontend/source_tree.h"
#include "interop/mcp_protocol.h"
#include "interop/mcp_server.h"
#include "interop/process.h"
#include "modules/json.h"
#include "orchestration/interpreter.h"

namespace lirn {

namespace {

// Turns the agents and listed functions of one parsed script into named tools and answers MCP
// calls to them over standard input and output. Control runs from the argument check through
// reading, parsing and provider setup to building the tool list, which is then handed to the
// server loop. Each tool's handler goes through the same wrapper, which builds a new interpreter
// for the call. The handlers share one Served by reference, so it must be filled before serving
// starts and stay in place until serving ends.
const char* const kMcpUsage =
    "usage: lirn mcp serve [--echo-provider NAME | --provider NAME ...] [--strict] FILE\n"
    "  serves every agent of FILE, and the functions its flow's serve setting lists, as MCP tools\n"
    "  on standard input and output\n";

// One agent as a tool: its input is the text or value the agent is called with.
ToolDefinition agent_tool(const std::string& name) {
    ToolDefinition definition;
    definition.name = name;
    definition.description = "Runs the Lirn agent " + name + " with the given input and returns its result.";
    // The schema requires "input" but gives it no type, so text, a number or an object all fit.
    // The key must match the one served_agent reads.
    definition.parameters_json =
        R"({"type":"object","properties":{"input":{"description":"The agent's input: text or any JSON value"}},)"
        R"("required":["input"]})";
    return definition;
}

// What the handlers need for a call. The program pointer is borrowed from the arena in serve_file,
// and neither it nor strict has a default, so serve_file sets both before a handler can run.
struct Served {
    const LirnNode* program;
    std::string file;
    std::string source;
    std::vector<ProviderPtr> providers;
    bool strict;
};

// Each call gets an interpreter of its own, so calls share no script state and may run at once.
ToolResult run_call(const Served& served, const std::function<void(const CancelFlag&)>& started,
                    const std::function<ToolResult(Interpreter&)>& call) {
    Interpreter interpreter;
    std::ostringstream output;
    std::ostringstream diagnostics;
    interpreter.set_output(output);
    interpreter.set_diagnostics(diagnostics);
    interpreter.set_source(served.file, served.source);
    interpreter.set_strict(served.strict);
    for (const ProviderPtr& provider : served.providers) interpreter.register_provider(provider);
    // Hands out this interpreter's cancel flag before the script begins, so that a call can be
    // stopped while it is still running.
    started(interpreter.cancel_flag());
    ToolResult result;
    try {
        result = call(interpreter);
    } catch (const std::exception& error) {
        // The true marks the result as an error: a script that throws fails its own call and the
        // server goes on. Control then reaches the logging below, so text printed before the
        // failure is kept.
        result = {error.what(), true};
    }
    // What the script printed or logged is the server's log: standard output carries protocol only.
    std::cerr << output.str() << diagnostics.str() << std::flush;
    return result;
}

mcp::ServedTool served_agent(const Served& served, const std::string& name) {
    // The name is captured by copy because the parameter may be gone when the handler runs; Served
    // is captured by reference and must outlive the tool.
    return {agent_tool(name), [&served, name](const std::string& arguments_json, const auto& started) {
                return run_call(served, started, [&](Interpreter& interpreter) {
                    // Parsing inside the callback puts it under run_call's catch, so an exception
                    // from bad arguments becomes an error result too.
                    LirnValue input = attr_of(mcp::from_json(arguments_json), "input");
                    LirnValue value = interpreter.run_agent(served.program, name, input);
                    // Text goes out as it is, so the answer ok arrives without quotes; any other
                    // value is sent as its JSON form.
                    return ToolResult{value.is_string() ? value.s() : json_stringify(value, 0), false};
                });
            }};
}

mcp::ServedTool served_function(const Served& served, const std::string& name, const LirnNode* fn) {
    auto run = [&served, name](const std::string& arguments_json, const auto& started) {
        return run_call(served, started, [&](Interpreter& interpreter) {
            return interpreter.run_function_tool(served.program, name, arguments_json);
        });
    };
    return {function_tool_definition(name, fn), run};
}

// A name in the flow's serve list: an identifier, or a text for names that are not one.
std::string listed_name(const LirnNode* item) {
    if (item != nullptr && item->type == NODE_IDENT && item->as.ident.name != nullptr) return item->as.ident.name;
    if (item != nullptr && item->type == NODE_STRING) return std::string(item->as.string.text, item->as.string.length);
    // Any other node, such as a number, gives an empty name, which served_tools looks up like the
    // rest.
    return "";
}

// Every agent of the program, then the functions its flow's serve setting lists. Throws
// naming the fault: a serve setting that is not a list of this file's function names, or
// two tools of one name.
std::vector<mcp::ServedTool> served_tools(const Served& served) {
    std::vector<mcp::ServedTool> tools;
    // Filled completely before any serve list is resolved, so a flow may list a function declared
    // further down.
    std::map<std::string, const LirnNode*> functions;
    std::vector<const LirnNode*> serve_lists;
    const LirnNodeList& items = served.program->as.program.items;
    for (int32_t i = 0; i < items.count; ++i) {
        const LirnNode* item = items.items[i];
        if (item == nullptr) continue;
        if (item->type == NODE_AGENT && item->as.agent.name != nullptr) {
            tools.push_back(served_agent(served, item->as.agent.name));
        }
        if (item->type == NODE_FUNC && item->as.func.name != nullptr) functions[item->as.func.name] = item;
        if (item->type != NODE_FLOW) continue;
        const LirnKVList& settings = item->as.flow.settings;
        for (int32_t k = 0; k < settings.count; ++k) {
            const char* key = settings.items[k].key;
            if (key != nullptr && key == kServeSetting) serve_lists.push_back(settings.items[k].value);
        }
    }
    const std::string what = "flow setting " + std::string(kServeSetting);
    for (const LirnNode* list : serve_lists) {
        if (list == nullptr || list->type != NODE_LIST) {
            throw std::runtime_error(what + " must be a list of function names");
        }
        for (int32_t i = 0; i < list->as.list.items.count; ++i) {
            const std::string name = listed_name(list->as.list.items.items[i]);
            auto found = functions.find(name);
            if (found == functions.end()) {
                throw std::runtime_error(what + ": '" + name + "' is not a function declared in this file");
            }
            tools.push_back(served_function(served, name, found->second));
        }
    }
    std::set<std::string> names;
    for (const mcp::ServedTool& tool : tools) {
        // insert reports false for a name already present. An agent and a listed function both
        // called ask collide here, and so does one function listed twice, even across two flows.
        if (!names.insert(tool.definition.name).second) {
            throw std::runtime_error("two tools are named '" + tool.definition.name + "'");
        }
    }
    return tools;
}

int serve_file(const RunOptions& options) {
    Served served;
    served.file = options.file;
    served.strict = options.strict;
    if (!read_script(options.file, served.source)) return kExitUsage;
    // Frees the arena on every return. Declared before the tool list, it is destroyed after it, so
    // the syntax tree outlives the handlers that use it.
    struct ArenaOwner {
        LirnArena* arena;
        ~ArenaOwner() { lirn_arena_free(arena); }
    } owner{lirn_arena_new(65536)};
    SourceTree tree = read_source(served.source, options.file, owner.arena);
    if (tree.has_errors()) {
        std::cerr << tree.first_error_text() << "\n";
        return kExitErrors;
    }
    served.program = tree.root;
    try {
        served.providers = host_connections(options).providers;
    } catch (const std::exception& error) {
        std::cerr << "lirn: " << error.what() << "\n";
        return kExitUsage;
    }
    std::vector<mcp::ServedTool> tools;
    try {
        tools = served_tools(served);
    } catch (const std::runtime_error& error) {
        std::cerr << "lirn mcp serve: " << error.what() << "\n";
        return kExitErrors;
    }
    std::cerr << "lirn mcp: serving " << tools.size() << " tool(s) of " << options.file << "\n";
    // Declared before route, so the signal handler is detached from the flag before this owner
    // releases it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopSignals route(stop.get());
    int status = mcp::serve(STDIN_FILENO, STDOUT_FILENO, tools, stop, interop::read_limits().max_bytes);
    if (status != 0) std::cerr << "lirn mcp: a message was larger than the interop byte limit\n";
    // A stop signal takes precedence over the server's own status: SIGTERM is 15, so the command
    // exits with 143 even if serving ended with 0.
    return StopSignals::exit_status() != 0 ? StopSignals::exit_status() : status;
}

}  // namespace

int command_mcp(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "serve") {
        std::cerr << kMcpUsage;
        // Help counts as success only as the sole argument; no argument, or another word in place
        // of serve, is a usage error.
        return args.size() == 1 && (args[0] == "--help" || args[0] == "-h") ? kExitOk : kExitUsage;
    }
    RunOptions options;
    std::string error;
    // The script cannot come from "-", since standard input carries the protocol messages.
    if (!parse_run_options(std::vector<std::string>(args.begin() + 1, args.end()), options, error) ||
        options.file.empty() || options.file == "-") {
        if (!error.empty()) std::cerr << "lirn mcp serve: " << error << "\n";
        std::cerr << kMcpUsage;
        return kExitUsage;
    }
    return serve_file(options);
}

}  // namespace lirn
