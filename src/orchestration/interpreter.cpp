// The host's handle: construction, configuration and the three ways a host runs a script.
#include "orchestration/interpreter.h"

#include "orchestration/tool_source.h"
#include "runtime/stack_guard.h"

namespace lirn {

std::string canonical_path(const std::string& path);

// Each member is built from the ones before it: the fiber takes the runtime and the program, the
// orchestrator takes the fiber. The class must keep declaring them in this order.
Interpreter::Interpreter()
    : runtime_(std::make_shared<Runtime>()),
      program_(std::make_shared<Program>()),
      fiber_(runtime_, program_),
      orchestrator_(fiber_) {}

Interpreter::~Interpreter() = default;

void Interpreter::set_source(const std::string& path, const std::string& text) {
    program_->source_path = path;
    auto lines = std::make_shared<std::vector<std::string>>();
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // What follows the last newline is kept even when empty: "a\nb\n" gives "a", "b" and
            // "", and an empty text gives one empty line.
            lines->push_back(text.substr(start));
            break;
        }
        lines->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    program_->source_lines = std::move(lines);
}

void Interpreter::register_provider(ProviderPtr adapter) {
    // The name is read before the adapter is moved away. The lock goes under the same name because
    // Orchestrator::exchange looks it up by provider; registering a name again replaces both.
    std::string name = adapter->provider_name();
    runtime_->provider_locks[name] = std::make_shared<std::timed_mutex>();
    runtime_->providers[name] = std::move(adapter);
}

void Interpreter::add_tool_source(std::string name, std::shared_ptr<IToolSource> source) {
    // The registry is created with the first source, so it can stay null in a runtime that was
    // given none.
    if (!runtime_->context.tool_sources) runtime_->context.tool_sources = std::make_shared<ToolSourceRegistry>();
    runtime_->context.tool_sources->add(std::move(name), std::move(source));
}

// A fresh root control each time, so a host that cancelled a run can run again.
void Interpreter::begin_run(const LirnNode* program) {
    if (!program || program->type != NODE_PROGRAM) throw std::runtime_error("interpreter: expected PROGRAM node");
    // The new control has no deadline yet but shares the host's flag, so a flag that is still set
    // stops the run at the check below, before anything is collected.
    fiber_.set_control(std::make_shared<const ExecutionControl>(runtime_->cancelled));
    fiber_.control().check();
    if (!program_->source_path.empty() && program_->source_path[0] != '<') {
        program_->imported_files.insert(canonical_path(program_->source_path));
    }
}

LirnValue Interpreter::run(const LirnNode* program) {
    StackGuard stack_guard;
    const EnvPtr& globals = fiber_.globals();
    *globals->result = LirnValue();
    begin_run(program);
    // Clears a return left pending by an earlier run, before exec_flow reads this run's own
    // through take_return.
    fiber_.drop_return();
    fiber_.trace().file = program_->source_path;
    SpanScope span(fiber_.trace(), "run " + program_->source_path, "run", 0);
    try {
        orchestrator_.collect(program);
        // Set after collect, so the host's value replaces whatever the script's declarations put
        // under these names.
        if (host_input_) {
            globals->set("flow.input", *host_input_);
            globals->set("__input__", *host_input_);
        }
        // Checked before the flow starts, so a bad delay fails before an agent or main has run.
        validate_delay(program_->flow_delay, "flow");
        return fiber_.with_timeout(program_->flow_timeout, "flow", [&] {
            LirnValue result = orchestrator_.exec_flow();
            // Sleeping inside the timed call makes the delay count against the timeout: with a
            // timeout of 5 and a delay of 2, a flow that took 4 is interrupted while sleeping.
            fiber_.control().sleep(program_->flow_delay);
            return result;
        });
    } catch (const RaiseSignal& raised) {
        span.fail(raised.message);
        std::string place =
            raised.branch_line > 0 ? " (parallel branch at line " + std::to_string(raised.branch_line) + ")" : "";
        throw std::runtime_error("uncaught raise: " + raised.message + place);
    }
}

void Interpreter::collect_for_host(const LirnNode* program) {
    begin_run(program);
    orchestrator_.collect(program);
}

LirnValue Interpreter::run_agent(const LirnNode* program, const std::string& agent, const LirnValue& input) {
    StackGuard stack_guard;
    try {
        collect_for_host(program);
        const EnvPtr& globals = fiber_.globals();
        globals->set("flow.input", input);
        globals->set("__input__", input);
        // Agents are known only once the program is collected. An unknown name throws past the
        // handler below, which rewords raises only.
        const AgentDef* found = fiber_.find_agent(agent);
        if (!found) throw std::runtime_error("agent '" + agent + "' is not declared");
        return fiber_.with_timeout(program_->flow_timeout, "flow",
                                   [&] { return orchestrator_.invoke_agent(*found, input, globals); });
    } catch (const RaiseSignal& raised) {
        throw std::runtime_error("uncaught raise: " + raised.message);
    }
}

ToolResult Interpreter::run_function_tool(const LirnNode* program, const std::string& function,
                                          const std::string& arguments_json) {
    StackGuard stack_guard;
    ToolResult result;
    try {
        collect_for_host(program);
        const LirnValue* bound = fiber_.globals()->lookup(function);
        if (!bound || !fiber_.function_node(*bound)) throw std::runtime_error("function '" + function + "' is not declared");
        // Copied because `bound` points into the globals, which the call may change.
        const LirnValue callee = *bound;
        fiber_.with_timeout(program_->flow_timeout, "flow", [&] {
            result = orchestrator_.call_function_tool(callee, {"", function, arguments_json});
            // A placeholder for with_timeout; the real answer leaves through the captured
            // `result`.
            return LirnValue();
        });
    } catch (const RaiseSignal& raised) {
        return {raised.message, true};
    }
    return result;
}

}  // namespace lirn
