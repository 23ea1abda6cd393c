// The tree-walking interpreter and every evaluation entry point. An interpreter is what one
// thread of a run owns (its globals, call frames, deadline control and output); the
// Runtime (runtime/runtime_context.h) and the collected Program (runtime/program.h) are
// shared by pointer with every branch interpreter it forks.
//
// The class spans several source files, one per concern:
//   runtime/eval.cpp                  statements, expressions, operators
//   runtime/calls.cpp                 functions, closures, calls, built-ins
//   runtime/method_calls.cpp          method calls on values
//   runtime/module_calls.cpp          `module->function(...)` dispatch through the module table
//   interop/interop_blocks.cpp        python, sql, shell and cpp blocks
//   orchestration/interpreter.cpp     construction (the engines a run owns), run driver, logging, budgets
//   orchestration/collect.cpp         declaration collection and imports
//   orchestration/agents.cpp          agents, tasks, task outputs
//   orchestration/graphs.cpp          agent graphs, task graphs, pipelines
//   orchestration/model_calls.cpp     provider adapters, model calls, metrics
//   parallel/parallel_blocks.cpp      parallel blocks and branch interpreters
// This header names the engines (graph store, sessions, SQL, memory) only by declaration, so
// the evaluator's units compile without the subsystems above them.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <ostream>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frontend/ast.h"
#include "frontend/module_catalog.h"
#include "core/execution_control.h"
#include "core/provider_adapter.h"
#include "core/env.h"
#include "core/log.h"
#include "runtime/tree_symbols.h"
#include "runtime/frame_collector.h"
#include "runtime/program.h"
#include "runtime/runtime_context.h"
#include "runtime/stack_guard.h"
#include "core/signals.h"
#include "core/value.h"
#include "trace/run_totals.h"
#include "trace/tracer.h"

namespace lirn {

class ForkCopier;
class GraphEngine;
class IToolSource;
struct GraphEdge;
struct OfferedTool;

// A function declaration as a tool: each parameter a property of the input schema (any JSON
// value, all required), its leading string the description.
ToolDefinition function_tool_definition(const std::string& name, const LirnNode* fn);

// The flow setting that lists the functions `lirn mcp serve` offers besides the agents. It
// is read from the declaration, never evaluated, since the functions may be declared later.
inline constexpr std::string_view kServeSetting = "serve";

// The `max_tool_rounds` setting of `owner` ("agent A", "task T"); throws unless a whole number, 0 or more.
int32_t tool_rounds(const LirnValue& value, const std::string& owner);

// One running agent invocation and the task outputs it has stored so far.
struct TaskFrame {
    const AgentDef* agent = nullptr;
    std::unordered_map<std::string, LirnValue> outputs;
};

// The graph store's record of one declared edge.
GraphEdge graph_edge_of(const LirnNode* edge);

// A run-time error at a known place of the script. what() is the bare message; the host
// decides how to show the place (file, line and the line's text).
struct LocatedError : std::runtime_error {
    LocatedError(const std::string& message, std::string file_name, int line_number, std::string text)
        : std::runtime_error(message), file(std::move(file_name)), line(line_number), source_line(std::move(text)) {}
    std::string file;
    int line;
    std::string source_line;  // empty when unknown
};

class Interpreter {
public:
    Interpreter();
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // ---- Host interface ----
    void set_source(const std::string& path, const std::string& text);
    void register_provider(ProviderPtr adapter);
    // Makes a tool source's tools callable by models as `mcp.NAME` (and `mcp.NAME.TOOL`).
    void add_tool_source(std::string name, std::shared_ptr<IToolSource> source);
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
    // Setting it (from any thread) stops the running program at its next check.
    const CancelFlag& cancel_flag() const { return runtime_->cancelled; }
    void set_output(std::ostream& out) { out_ = &out; }
    void set_diagnostics(std::ostream& err) { err_ = &err; }
    // Strict runs turn the warnings that signal mistakes (unknown module function, agent
    // not found, unknown method) into run-time errors.
    void set_strict(bool strict) { runtime_->strict = strict; }
    // The flow's input, in place of the script's own `input` setting: read as flow.input,
    // and as __input__ by a global main.
    void set_input(LirnValue input) { host_input_ = std::move(input); }
    // Spans of this run go to `tracer` (shared with parallel branches); null turns tracing off.
    // The run's span sits under `parent` (none: it is the root) on `lane`.
    void set_tracer(Tracer* tracer, SpanId parent = 0, std::string lane = "main") {
        trace_.tracer = tracer;
        trace_.parent = parent;
        trace_.lane = std::move(lane);
    }
    // Where model calls are counted (shared with parallel branches); hosts may share one between runs.
    void set_call_ledger(std::shared_ptr<ModelCallLedger> ledger) { runtime_->model_calls = std::move(ledger); }
    const ModelCallLedger& call_ledger() const { return *runtime_->model_calls; }
    // Whether the flow's output settings let info lines through: the run's closing totals follow them.
    bool logs_info() const { return program_->debug && program_->log_settings.format != 3 && program_->log_settings.level <= 1; }
    // How many branches of a `parallel` block may run at once; 0 keeps the default, which
    // follows the processor count. Model calls wait on the network, not on the processor,
    // so a host fanning out to a model service sets more.
    void set_branch_workers(size_t workers) { runtime_->branch_workers = workers; }
    // Records or replays the script's http-> calls and embedding requests; null: none.
    void set_http_tap(std::shared_ptr<HttpTap> tap) { runtime_->context.http_tap = std::move(tap); }
    // The embedding service of a script that names no endpoint.
    void set_embedding_endpoint(std::string url) { runtime_->context.embed_endpoint = std::move(url); }
    // Told about each model call while it is pending (live feedback); its calls ask for streamed answers.
    void set_model_watcher(std::shared_ptr<ModelCallWatcher> watcher) { runtime_->context.model_watcher = std::move(watcher); }

    // ---- Text forms (no interpreter state) ----
    static std::string to_string(const LirnValue& value) { return lirn::to_string(value); }
    static std::string val_to_str(const LirnValue& value) { return lirn::val_to_str(value); }
    static LirnValue attr_of(const LirnValue& value, const std::string& name) { return lirn::attr_of(value, name); }

    // ---- Evaluation ----
    // How a node runs: see runtime/runners.h. `want` is false where a statement's value is dropped.
    using NodeRunner = LirnValue (*)(Interpreter&, const LirnNode*, const EnvPtr&, bool want);
    struct Runners;  // the runners and the two tables of them (runtime/runners.h, eval.cpp)
    LirnValue eval(const LirnNode* node, const EnvPtr& env) {
        if (!node) return LirnValue();
        StackGuard::check();
        return value_runners_[node->exec](*this, node, env, true);
    }
    LirnValue exec_stmt(const LirnNode* node, const EnvPtr& env, bool want = true) {
        if (!node) return LirnValue();
        return statement_runners_[node->exec](*this, node, env, want);
    }
    // Runs the statements in order and gives the last one's value; stops at a `return`.
    LirnValue exec_body(const LirnNodeList& body, const EnvPtr& env, bool want = true);
    LirnValue exec_main(const LirnNode* block, const EnvPtr& env);
    LirnValue exec_flow(const EnvPtr& env);
    [[noreturn]] void runtime_error(const std::string& message, int line);

    // ---- Budgets and locks ----
    LirnValue with_timeout(double seconds, const std::string& label, const std::function<LirnValue()>& body);
    std::unique_lock<std::timed_mutex> native_lock();

    // ---- Logging ----
    void log(LirnLogLevel level, const std::string& message);
    void log(const std::string& message) { log(LirnLogLevel::Info, message); }
    LogSink log_sink();
    void print_metrics();

    // ---- Agents and tasks ----
    LirnValue exec_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env);
    LirnValue exec_task(const AgentDef& agent, const std::string& task_name, const LirnNode* task, const EnvPtr& env,
                        const LirnValue& input, bool direct);
    LirnValue resolve_task_input(const AgentDef& agent, const LirnNode* task, const EnvPtr& env, const LirnValue& input);
    void store_task_output(const AgentDef& agent, const std::string& task_name, const LirnValue& value);
    const LirnValue* find_task_output(const std::string& agent_name, const std::string& task_name) const;
    LirnValue require_task_output(const std::string& agent_name, const std::string& task_name) const;
    LirnValue eval_task_call(const LirnNode* node, const EnvPtr& env);
    LirnValue call_llm(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                       const EnvPtr& env, const ToolSettings& tools);
    // The lenient readers of a model reply; `control`, when given, can interrupt a long read.
    static std::string extract_json(const std::string& text, const ExecutionControl* control = nullptr);
    static LirnValue parse_json_value(const std::string& text, const ExecutionControl* control = nullptr);
    // The value of a reply read as JSON. Valid JSON, the whole reply or the part the lenient
    // extraction finds, is taken exactly as written; only what the strict reader refuses goes
    // to the lenient one. Null when neither finds a value.
    static LirnValue read_json_reply(const std::string& text, const ExecutionControl* control = nullptr);
    const AgentDef* find_agent(std::string_view name) const;

    // ---- Graphs and pipelines ----
    LirnValue exec_graph_from(const std::string& start, const LirnValue& start_input, const EnvPtr& env);
    const GraphEdge* choose_graph_edge(const std::string& name, const LirnValue& result, bool failed,
                                       const EnvPtr& env);
    bool eval_condition(const std::string& condition, const LirnValue& result, const EnvPtr& env);
    bool edge_condition_holds(const GraphEdge& edge, const LirnValue& result, const EnvPtr& env);
    LirnValue exec_task_graph(const LirnNode* task_graph, const AgentDef& agent, const EnvPtr& env);
    LirnValue eval_pipeline(const LirnNode* node, const EnvPtr& env);

    // ---- Parallel blocks ----
    LirnValue exec_parallel(const LirnNodeList& branches, const EnvPtr& env, bool pipeline, const LirnValue& input);
    // A branch interpreter on a snapshot of `env`; `input` is copied into `branch_input` on the same
    // snapshot, so functions it carries run on the branch's copies of their scopes.
    std::unique_ptr<Interpreter> fork_branch(const EnvPtr& env, EnvPtr& branch_scope, const LirnValue& input,
                                             LirnValue& branch_input);
    void import_branch_closures(Interpreter& branch);

    // ---- Module calls ----
    LirnValue eval_builtin_call(const std::string& module, const std::string& function,
                                const std::vector<LirnValue>& args, const EnvPtr& env);

    // ---- Declarations ----
    void collect(const LirnNode* program, const EnvPtr& env);
    void collect_agent(const LirnNode* agent, const EnvPtr& env);

private:
    // A branch interpreter: its own state, sharing `runtime` and `program` (interpreter.cpp).
    Interpreter(std::shared_ptr<Runtime> runtime, std::shared_ptr<Program> program);

    static const std::array<NodeRunner, EXEC_COUNT> value_runners_;
    static const std::array<NodeRunner, EXEC_COUNT> statement_runners_;
    LirnValue eval_fstring(const LirnNode* node, const EnvPtr& env);
    LirnValue eval_fstring_text(const LirnNode* node, const EnvPtr& env);
    LirnValue eval_attr(const LirnNode* node, const EnvPtr& env);
    LirnValue exec_index_assign(const LirnNode* node, const EnvPtr& env);
    LirnValue exec_match(const LirnNode* node, const EnvPtr& env, bool want);
    LirnValue exec_try(const LirnNode* node, const EnvPtr& env, bool want);
    LirnValue exec_run(const LirnNode* node, const EnvPtr& env);
    LirnValue exec_spawn(const LirnNode* node, const EnvPtr& env);
    LirnValue parse_and_eval(const std::string& text, const char* file_name, size_t arena_size, const EnvPtr& env,
                             bool& parsed);

    // Calls (calls.cpp).
    LirnValue define_function(const LirnNode* node, const EnvPtr& env, bool statement);
    LirnValue make_function_value(const LirnNode* node, uint64_t closure_id, EnvPtr scope);
    LirnValue eval_call(const LirnNode* node, const EnvPtr& env);
    LirnValue call_function(const LirnValue& function, const LirnNode* call, const EnvPtr& env);
    LirnValue call_record(const LirnValue& function, const FunctionRecord& record, const LirnNode* call,
                          const EnvPtr& env);
    // Calls `function` with argument values, one per parameter (else it returns Null).
    LirnValue apply_function(const LirnValue& function, std::vector<LirnValue> args);
    // The declaration of a function value this program made; null for anything else.
    const LirnNode* function_node(const LirnValue& function) const;
    LirnValue run_function_body(const LirnNode* fn, const EnvPtr& scope);
    LirnValue call_builtin(const std::string& name, const LirnNode* call, const EnvPtr& env, bool& handled);
    LirnValue invoke_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env);
    LirnValue take_return(LirnValue value);
    std::vector<LirnValue> eval_args(const LirnNodeList& args, const EnvPtr& env);
    void write_print_value(const LirnValue& value);

    // Method calls (method_calls.cpp).
    LirnValue eval_method(const LirnNode* node, const EnvPtr& env, bool want = true);
    LirnValue write_list(MethodId id, LirnValue& list, std::span<LirnValue> args, bool want);
    LirnValue any_value_method(MethodId id, const LirnNode* node, const LirnValue& receiver, std::span<LirnValue> args,
                               const EnvPtr& env);
    // A new conversation session's id (interpreter.cpp).
    std::string new_session();

    // Interop blocks (interop_blocks.cpp).
    LirnValue exec_interop(const LirnNode* node, const EnvPtr& env);

    // The start of a host's run of one declaration: a fresh budget, then `program` collected
    // (interpreter.cpp).
    void collect_for_host(const LirnNode* program);
    // Declarations (collect.cpp).
    void collect_flow(const LirnNode* flow, const EnvPtr& env);
    void collect_import(const LirnNode* import, const EnvPtr& env);
    void collect_embedding(const LirnNode* embedding, const EnvPtr& env);
    void collect_storage(const LirnNode* storage, const EnvPtr& env);
    void collect_mcp(const LirnNode* mcp, const EnvPtr& env);

    // Model calls (model_calls.cpp, tool_loop.cpp).
    LLMResponse exchange(IProviderAdapter& adapter, const LLMRequest& request, SpanScope& span);
    [[noreturn]] void fail_model_call(SpanScope& span, const std::string& message);
    LLMResponse complete_with_tools(IProviderAdapter& adapter, LLMRequest& request, const AgentDef& agent,
                                    const ToolSettings& settings, const EnvPtr& env, SpanScope& span);
    std::vector<OfferedTool> offer_tools(const AgentDef& agent, const ToolSettings& settings, const EnvPtr& env,
                                         SpanScope& span);
    std::vector<ToolResult> run_tool_calls(const std::vector<OfferedTool>& offered, const std::vector<ToolCall>& calls,
                                           const std::string& who);
    ToolResult call_function_tool(const LirnValue& function, const ToolCall& call);

    // Model calls (model_calls.cpp, validation.cpp).
    // One exchange with the agent's model, logged and traced; provider failures raise ProviderError.
    LLMResponse ask_model(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                          const EnvPtr& env, const ToolSettings& tools);
    // A model call whose answer the agent's validation block checks.
    LirnValue call_validated(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                             const EnvPtr& env, const ToolSettings& tools);

    // Agents (agents.cpp).
    LirnValue direct_task_call(const AgentDef& agent, const std::string& task_name, const LirnNode* task,
                               const LirnValue& input, const EnvPtr& env);
    EnvPtr make_agent_scope(const AgentDef& agent, const LirnValue& input, const EnvPtr& env);

    // ---- Shared with every branch this interpreter forks ----
    std::shared_ptr<Runtime> runtime_;
    // Written only while collecting, which a branch never does.
    std::shared_ptr<Program> program_;

    // ---- This interpreter's own: one per thread ----
    std::optional<LirnValue> host_input_;
    int32_t call_line_ = 0;  // line of the module call being dispatched, for strict errors
    std::ostream* out_;
    std::ostream* err_;
    TraceContext trace_;
    std::shared_ptr<const ExecutionControl> control_;
    // Set by `return` in statement position; every body runner stops when it
    // is set, and the function, agent or main that owns the body takes the value.
    bool returning_ = false;
    // How many parallel blocks enclose this interpreter (a branch is one deeper than its parent).
    int parallel_depth_ = 0;
    // In a branch: its views of the forking interpreter's scopes and the copies made for them.
    std::shared_ptr<ForkCopier> snapshot_;
    std::vector<TaskFrame> frames_;
    const AgentDef* current_agent_ = nullptr;
    std::unordered_map<std::string, LirnValue> task_cache_;
    std::map<std::string, LirnValue> task_journal_;
    std::unordered_map<std::string, int32_t> retry_counts_;
    std::string output_format_;
    std::string llm_task_;  // the task whose model call is being made, named in provider messages
    int import_depth_ = 0;  // imports being collected, one inside the other
    // Trees of text parsed while running (f-string holes) that defined functions, kept for them.
    std::vector<LirnArena*> kept_arenas_;
    std::shared_ptr<GraphEngine> graph_;
    // The scopes functions captured, searched now and then for cycles nothing reaches.
    FrameCollector frame_collector_;
    // Function values this interpreter has made: an arena whose nodes a new one names is kept.
    uint64_t functions_made_ = 0;
    // Identifies this interpreter to the SQL runtime (transactions it owns).
    uint64_t owner_id_;

    EnvPtr globals_;
};

}  // namespace lirn
