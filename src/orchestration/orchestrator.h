// What runs above the evaluator on one fiber: declarations collected, agents and their tasks,
// task outputs, agent graphs, task graphs, pipelines and model calls. Parallel blocks and
// interop blocks go from here to their own folders. Each fiber has its orchestrator as its host;
// a parallel branch's is forked from the one running the block.
//
// The class spans the files of this folder, one per concern:
//   collect.cpp       declaration collection and imports
//   agents.cpp        agents, tasks, task outputs, the fiber's requests
//   graphs.cpp        agent graphs, task graphs, pipelines
//   model_calls.cpp   model calls, the reply readers, metrics
//   tool_loop.cpp     tools offered to models and their calls
//   validation.cpp    answers checked by an agent's validation block
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/provider_adapter.h"
#include "runtime/fiber.h"
#include "runtime/fiber_host.h"

namespace lirn {

class GraphEngine;
class IToolSource;
class ScopeCopier;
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

// The graph store's record of one declared edge.
GraphEdge graph_edge_of(const LirnNode* edge);

// The lenient readers of a model reply; `control`, when given, can interrupt a long read.
std::string extract_json(const std::string& text, const ExecutionControl* control = nullptr);
LirnValue parse_json_value(const std::string& text, const ExecutionControl* control = nullptr);
// The value of a reply read as JSON. Valid JSON, the whole reply or the part the lenient
// extraction finds, is taken exactly as written; only what the strict reader refuses goes to the
// lenient one. Null when neither finds a value.
LirnValue read_json_reply(const std::string& text, const ExecutionControl* control = nullptr);

// One running agent invocation and the task outputs it has stored so far.
struct TaskFrame {
    const AgentDef* agent = nullptr;
    std::unordered_map<std::string, LirnValue> outputs;
};

class Orchestrator final : public FiberHost {
public:
    // The orchestrator of `fiber`, made its host.
    explicit Orchestrator(Fiber& fiber);
    ~Orchestrator();
    Orchestrator(const Orchestrator&) = delete;
    Orchestrator& operator=(const Orchestrator&) = delete;

    Fiber& fiber() const { return fiber_; }

    // A branch's orchestrator, the host of `branch`: the graph and the retry counts as they are,
    // the task outputs and agent frames copied in through `copier`.
    std::unique_ptr<Orchestrator> fork(Fiber& branch, ScopeCopier& copier) const;
    // Stores the task outputs a finished branch journalled, in its order.
    void publish_branch(const Orchestrator& branch);
    // Lets go of the task outputs and frames a branch copied in from its forker.
    void release_copied_outputs();

    // ---- The run ----
    // Collects `program` into the globals: declarations, flow settings, imports.
    void collect(const LirnNode* program);
    // Runs the program body once declarations are collected: the global main, or the agent graph.
    LirnValue exec_flow();
    void print_metrics();

    // ---- Agents and tasks ----
    LirnValue exec_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env);
    LirnValue exec_task(const AgentDef& agent, const std::string& task_name, const LirnNode* task, const EnvPtr& env,
                        const LirnValue& input, bool direct);
    void store_task_output(const AgentDef& agent, const std::string& task_name, const LirnValue& value);
    const LirnValue* find_task_output(const std::string& agent_name, const std::string& task_name) const;
    LirnValue require_task_output(const std::string& agent_name, const std::string& task_name) const;
    LirnValue call_llm(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                       const EnvPtr& env, const ToolSettings& tools);

    // ---- Graphs and pipelines ----
    LirnValue exec_graph_from(const std::string& start, const LirnValue& start_input, const EnvPtr& env);

    // ---- Functions offered to models, and to hosts as tools ----
    ToolResult call_function_tool(const LirnValue& function, const ToolCall& call);

    // ---- The fiber's requests (FiberHost) ----
    LirnValue invoke_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) override;
    LirnValue agent_task_call(const LirnNode* node, const std::string& target, const std::string& function,
                              std::vector<LirnValue> args, const EnvPtr& env) override;
    std::optional<LirnValue> task_output_named(const LirnNode* object, std::string_view name) override;
    const LirnValue* cached_task_output(const std::string& qualified) const override;
    LirnValue pipeline(const LirnNode* node, const EnvPtr& env) override;
    LirnValue run_statement(const LirnNode* node, const EnvPtr& env) override;
    LirnValue spawn(const LirnNode* node, const EnvPtr& env) override;
    LirnValue parallel(const LirnNodeList& statements, const EnvPtr& env) override;
    LirnValue interop(const LirnNode* node, const EnvPtr& env) override;

private:
    // Declarations (collect.cpp).
    void collect_into(const LirnNode* program, const EnvPtr& env);
    void collect_flow(const LirnNode* flow, const EnvPtr& env);
    void collect_agent(const LirnNode* agent, const EnvPtr& env);
    void collect_import(const LirnNode* import, const EnvPtr& env);
    void collect_embedding(const LirnNode* embedding, const EnvPtr& env);
    void collect_storage(const LirnNode* storage, const EnvPtr& env);
    void collect_mcp(const LirnNode* mcp, const EnvPtr& env);

    // Agents and tasks (agents.cpp).
    LirnValue resolve_task_input(const LirnNode* task, const EnvPtr& env, const LirnValue& input);
    LirnValue direct_task_call(const AgentDef& agent, const std::string& task_name, const LirnNode* task,
                               const LirnValue& input, const EnvPtr& env);
    EnvPtr make_agent_scope(const AgentDef& agent, const LirnValue& input, const EnvPtr& env);

    // Graphs (graphs.cpp).
    const GraphEdge* choose_graph_edge(const std::string& name, const LirnValue& result, bool failed,
                                       const EnvPtr& env);
    bool eval_condition(const std::string& condition, const LirnValue& result, const EnvPtr& env);
    bool edge_condition_holds(const GraphEdge& edge, const LirnValue& result, const EnvPtr& env);
    LirnValue exec_task_graph(const LirnNode* task_graph, const AgentDef& agent, const EnvPtr& env);

    // Model calls (model_calls.cpp, tool_loop.cpp, validation.cpp).
    LLMResponse exchange(IProviderAdapter& adapter, const LLMRequest& request, SpanScope& span);
    [[noreturn]] void fail_model_call(SpanScope& span, const std::string& message);
    // One exchange with the agent's model, logged and traced; provider failures raise ProviderError.
    LLMResponse ask_model(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                          const EnvPtr& env, const ToolSettings& tools);
    // A model call whose answer the agent's validation block checks.
    LirnValue call_validated(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                             const EnvPtr& env, const ToolSettings& tools);
    LLMResponse complete_with_tools(IProviderAdapter& adapter, LLMRequest& request, const AgentDef& agent,
                                    const ToolSettings& settings, const EnvPtr& env, SpanScope& span);
    std::vector<OfferedTool> offer_tools(const AgentDef& agent, const ToolSettings& settings, const EnvPtr& env,
                                         SpanScope& span);
    std::vector<ToolResult> run_tool_calls(const std::vector<OfferedTool>& offered, const std::vector<ToolCall>& calls,
                                           const std::string& who);

    Fiber& fiber_;
    // The agent invocations running on this fiber, innermost last, and the one whose body runs.
    std::vector<TaskFrame> frames_;
    const AgentDef* current_agent_ = nullptr;
    // Every task output stored, by "agent.task"; the journal keeps this fiber's own, for its parent.
    std::unordered_map<std::string, LirnValue> task_cache_;
    std::map<std::string, LirnValue> task_journal_;
    std::unordered_map<std::string, int32_t> retry_counts_;
    std::string output_format_;
    std::string llm_task_;  // the task whose model call is being made, named in provider messages
    int import_depth_ = 0;  // imports being collected, one inside the other
    std::shared_ptr<GraphEngine> graph_;
};

}  // namespace lirn
