// The host's handle on the runtime: what a run shares (runtime/runtime_context.h) and what it
// collects (runtime/program.h), the fiber the run goes on (runtime/fiber.h) and the orchestrator
// above it (orchestration/orchestrator.h). Hosts (the command line, the self-check, the editor
// and tool servers, embedders) configure it, hand it a syntax tree and run it.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "orchestration/orchestrator.h"

namespace lirn {

class HttpTap;
class ModelCallWatcher;

class Interpreter {
public:
    Interpreter();
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // ---- Configuration ----
    void set_source(const std::string& path, const std::string& text);
    void register_provider(ProviderPtr adapter);
    // Makes a tool source's tools callable by models as `mcp.NAME` (and `mcp.NAME.TOOL`).
    void add_tool_source(std::string name, std::shared_ptr<IToolSource> source);
    // Setting it (from any thread) stops the running program at its next check.
    const CancelFlag& cancel_flag() const { return runtime_->cancelled; }
    void set_output(std::ostream& out) { fiber_.set_output(out); }
    void set_diagnostics(std::ostream& err) { fiber_.set_diagnostics(err); }
    // Strict runs turn the warnings that signal mistakes (unknown module function, agent
    // not found, unknown method) into run-time errors.
    void set_strict(bool strict) { runtime_->strict = strict; }
    // The flow's input, in place of the script's own `input` setting: read as flow.input,
    // and as __input__ by a global main.
    void set_input(LirnValue input) { host_input_ = std::move(input); }
    // Spans of this run go to `tracer` (shared with parallel branches); null turns tracing off.
    // The run's span sits under `parent` (none: it is the root) on `lane`.
    void set_tracer(Tracer* tracer, SpanId parent = 0, std::string lane = "main") {
        TraceContext& trace = fiber_.trace();
        trace.tracer = tracer;
        trace.parent = parent;
        trace.lane = std::move(lane);
    }
    // Where model calls are counted (shared with parallel branches); hosts may share one between runs.
    void set_call_ledger(std::shared_ptr<ModelCallLedger> ledger) { runtime_->model_calls = std::move(ledger); }
    const ModelCallLedger& call_ledger() const { return *runtime_->model_calls; }
    // Whether the flow's output settings let info lines through: the run's closing totals follow them.
    bool logs_info() const {
        return program_->debug && program_->log_settings.format != 3 && program_->log_settings.level <= 1;
    }
    // How many branches of a `parallel` block may run at once; 0 keeps the default, which
    // follows the processor count. Model calls wait on the network, not on the processor,
    // so a host fanning out to a model service sets more.
    void set_branch_workers(size_t workers) { runtime_->branch_workers = workers; }
    // Records or replays the script's http-> calls and embedding requests; null: none.
    void set_http_tap(std::shared_ptr<HttpTap> tap) { runtime_->context.http_tap = std::move(tap); }
    // The embedding service of a script that names no endpoint.
    void set_embedding_endpoint(std::string url) { runtime_->context.embed_endpoint = std::move(url); }
    // Told about each model call while it is pending (live feedback); its calls ask for streamed answers.
    void set_model_watcher(std::shared_ptr<ModelCallWatcher> watcher) {
        runtime_->context.model_watcher = std::move(watcher);
    }

    // ---- Runs ----
    LirnValue run(const LirnNode* program);
    // Collects `program` and runs only its agent `agent` with `input`, as `Agent(input)` would,
    // under the flow's timeout; its main and graph do not run. How a host serves one agent.
    LirnValue run_agent(const LirnNode* program, const std::string& agent, const LirnValue& input);
    // Collects `program` and calls its function `function` as a model's tool call would, the
    // JSON object `arguments_json` bound by parameter name, under the flow's timeout. A missing
    // or unknown argument, a raise and the deadline come back as an error result. How a host
    // serves one function.
    ToolResult run_function_tool(const LirnNode* program, const std::string& function,
                                 const std::string& arguments_json);

    // ---- Text forms and reply readers (no interpreter state) ----
    static std::string to_string(const LirnValue& value) { return lirn::to_string(value); }
    static std::string val_to_str(const LirnValue& value) { return lirn::val_to_str(value); }
    static LirnValue attr_of(const LirnValue& value, const std::string& name) { return lirn::attr_of(value, name); }
    static std::string extract_json(const std::string& text, const ExecutionControl* control = nullptr) {
        return lirn::extract_json(text, control);
    }
    static LirnValue parse_json_value(const std::string& text, const ExecutionControl* control = nullptr) {
        return lirn::parse_json_value(text, control);
    }

private:
    // The start of a host's run of one declaration: a fresh budget, then `program` collected.
    void collect_for_host(const LirnNode* program);
    void begin_run(const LirnNode* program);

    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<Program> program_;
    Fiber fiber_;
    Orchestrator orchestrator_;
    std::optional<LirnValue> host_input_;
};

}  // namespace lirn
