// `lirn mcp serve`: offers a script's agents to MCP clients as tools over standard input and output.
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/run_options.h"
#include "cli/stop_signals.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "interop/mcp_protocol.h"
#include "interop/mcp_server.h"
#include "interop/process.h"
#include "modules/json.h"
#include "runtime/interpreter.h"

namespace lirn {

namespace {

const char* const kMcpUsage =
    "usage: lirn mcp serve [--echo-provider NAME | --provider NAME ...] [--strict] FILE\n"
    "  serves every agent of FILE as an MCP tool on standard input and output\n";

// One agent as a tool: its input is the text or value the agent is called with.
ToolDefinition agent_tool(const std::string& name) {
    ToolDefinition definition;
    definition.name = name;
    definition.description = "Runs the Lirn agent " + name + " with the given input and returns its result.";
    definition.parameters_json =
        R"({"type":"object","properties":{"input":{"description":"The agent's input: text or any JSON value"}},)"
        R"("required":["input"]})";
    return definition;
}

struct Served {
    const LirnNode* program;
    std::string file;
    std::string source;
    std::vector<ProviderPtr> providers;
    bool strict;
};

// Each call gets an interpreter of its own, so calls share no script state and may run at once.
ToolResult run_agent_call(const Served& served, const std::string& agent, const std::string& arguments_json,
                          const std::function<void(const CancelFlag&)>& started) {
    LirnValue arguments = mcp::from_json(arguments_json);
    LirnValue input = attr_of(arguments, "input");
    Interpreter interpreter;
    std::ostringstream output;
    std::ostringstream diagnostics;
    interpreter.set_output(output);
    interpreter.set_diagnostics(diagnostics);
    interpreter.set_source(served.file, served.source);
    interpreter.set_strict(served.strict);
    for (const ProviderPtr& provider : served.providers) interpreter.register_provider(provider);
    started(interpreter.cancel_flag());
    ToolResult result;
    try {
        LirnValue value = interpreter.run_agent(served.program, agent, input);
        result.text = value.is_string() ? value.s() : json_stringify(value, 0);
    } catch (const std::exception& error) {
        result = {error.what(), true};
    }
    // What the script printed or logged is the server's log: standard output carries protocol only.
    std::cerr << output.str() << diagnostics.str() << std::flush;
    return result;
}

int serve_file(const RunOptions& options) {
    Served served;
    served.file = options.file;
    served.strict = options.strict;
    if (!read_script(options.file, served.source)) return kExitUsage;
    Lexer lexer(served.source, options.file);
    std::vector<Token> tokens = lexer.tokenize();
    if (!lexer.errors.empty()) {
        std::cerr << "lex error line " << lexer.errors[0].line << ": " << lexer.errors[0].message << "\n";
        return kExitErrors;
    }
    LirnArena* arena = lirn_arena_new(65536);
    struct ArenaOwner {
        LirnArena* arena;
        ~ArenaOwner() { lirn_arena_free(arena); }
    } owner{arena};
    Parser parser(std::move(tokens), arena);
    served.program = parser.parse_program();
    if (parser.has_errors()) {
        std::cerr << "parse error line " << parser.errors[0].line << ": " << parser.errors[0].message << "\n";
        return kExitErrors;
    }
    try {
        served.providers = host_connections(options).providers;
    } catch (const std::exception& error) {
        std::cerr << "lirn: " << error.what() << "\n";
        return kExitUsage;
    }
    std::vector<mcp::ServedTool> tools;
    const LirnNodeList& items = served.program->as.program.items;
    for (int32_t i = 0; i < items.count; ++i) {
        const LirnNode* item = items.items[i];
        if (item == nullptr || item->type != NODE_AGENT || item->as.agent.name == nullptr) continue;
        const std::string name = item->as.agent.name;
        tools.push_back({agent_tool(name), [&served, name](const std::string& arguments, const auto& started) {
                             return run_agent_call(served, name, arguments, started);
                         }});
    }
    std::cerr << "lirn mcp: serving " << tools.size() << " agent(s) of " << options.file << "\n";
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopSignals route(stop.get());
    int status = mcp::serve(STDIN_FILENO, STDOUT_FILENO, tools, stop, interop::read_limits().max_bytes);
    if (status != 0) std::cerr << "lirn mcp: a message was larger than the interop byte limit\n";
    return StopSignals::exit_status() != 0 ? StopSignals::exit_status() : status;
}

}  // namespace

int command_mcp(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "serve") {
        std::cerr << kMcpUsage;
        return args.size() == 1 && (args[0] == "--help" || args[0] == "-h") ? kExitOk : kExitUsage;
    }
    RunOptions options;
    std::string error;
    if (!parse_run_options(std::vector<std::string>(args.begin() + 1, args.end()), options, error) ||
        options.file.empty() || options.file == "-") {
        if (!error.empty()) std::cerr << "lirn mcp serve: " << error << "\n";
        std::cerr << kMcpUsage;
        return kExitUsage;
    }
    return serve_file(options);
}

}  // namespace lirn
