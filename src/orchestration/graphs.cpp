// The program body (a global main or an agent graph walk), edge conditions, task graphs and
// `>>` pipelines.
#include "orchestration/graph_engine.h"
#include "parallel/parallel_blocks.h"
#include "orchestration/orchestrator.h"

namespace lirn {

namespace {

// Agent runs one graph walk may make, retries included, before it is stopped.
constexpr int32_t kMaxGraphSteps = 10000;

}  // namespace

GraphEdge graph_edge_of(const LirnNode* edge) {
    GraphEdge graph_edge;
    graph_edge.from = AgentID{edge->as.edge.from ? edge->as.edge.from : ""};
    graph_edge.to = AgentID{edge->as.edge.to ? edge->as.edge.to : ""};
    graph_edge.on_success = edge->as.edge.on_success != 0;
    graph_edge.on_fail = edge->as.edge.on_fail != 0;
    graph_edge.max_retries = edge->as.edge.max_retries;
    graph_edge.condition = edge->as.edge.condition ? edge->as.edge.condition : "";
    graph_edge.declared = edge;
    return graph_edge;
}

// The scope a condition reads: the result as `output`, a Dict's entries by name, a Number as `value`.
static EnvPtr condition_scope(const LirnValue& result, const EnvPtr& env) {
    EnvPtr scope = Env::make(env);
    scope->set("output", result);
    if (result.kind() == LirnValue::Kind::Dict) {
        for (const auto& [key, value] : result.entries()) scope->set(key, value);
    } else if (result.kind() == LirnValue::Kind::Number) {
        scope->set("value", result);
    }
    return scope;
}

bool Orchestrator::eval_condition(const std::string& condition, const LirnValue& result, const EnvPtr& env) {
    if (condition.empty()) return true;
    bool parsed = false;
    LirnValue value = fiber_.parse_and_eval(condition, "<condition>", 0x1000, condition_scope(result, env), parsed);
    return parsed && value.is_truthy();
}

// A declared edge's condition was parsed once after parsing; only an edge made some other way is parsed here.
bool Orchestrator::edge_condition_holds(const GraphEdge& edge, const LirnValue& result, const EnvPtr& env) {
    if (!edge.declared || !edge.declared->as.edge.condition_cut) return eval_condition(edge.condition, result, env);
    if (edge.condition.empty()) return true;
    const LirnNode* parsed = edge.declared->as.edge.condition_expr;
    return parsed && fiber_.eval(parsed, condition_scope(result, env)).is_truthy();
}

// The first edge the outcome takes, or null. A retry edge with budget left is
// taken (and charged) here too; the caller sees it as an edge back to `name`.
const GraphEdge* Orchestrator::choose_graph_edge(const std::string& name, const LirnValue& result, bool failed,
                                                const EnvPtr& env) {
    const bool ok = !failed && !result.is_null();
    for (const GraphEdge& edge : graph_->out_edges(AgentID{name})) {
        if (edge.on_fail && !ok) {
            if (edge.to.name == name) {
                int32_t& retries = retry_counts_[name];
                if (retries < edge.max_retries) {
                    ++retries;
                    fiber_.log(LirnLogLevel::Info, "  retry " + std::to_string(retries) + "/" + std::to_string(edge.max_retries));
                    return &edge;
                }
                continue;
            }
            if (edge_condition_holds(edge, result, env)) return &edge;
            continue;
        }
        bool flags_match = (edge.on_success && ok) || (!edge.on_success && !edge.on_fail);
        if (flags_match ? edge_condition_holds(edge, result, env)
                        : !edge.condition.empty() && edge_condition_holds(edge, result, env)) {
            return &edge;
        }
    }
    return nullptr;
}

// Walks hop by hop in one frame, so a cyclic graph runs until its budget or
// the step limit instead of exhausting the native stack.
LirnValue Orchestrator::exec_graph_from(const std::string& start, const LirnValue& start_input, const EnvPtr& env) {
    std::string name = start;
    LirnValue input = start_input;
    for (int32_t steps = 0;; ++steps) {
        const AgentDef* agent = name == "done" || name == "fail" ? nullptr : fiber_.find_agent(name);
        if (!agent) return input;
        if (steps == kMaxGraphSteps) {
            throw RaiseSignal{"GraphError: agent graph exceeded " + std::to_string(kMaxGraphSteps) + " steps"};
        }
        fiber_.control().check();
        fiber_.log(LirnLogLevel::Info, "Executing agent: " + name);
        SpanScope step(fiber_.trace(), {"step ", name}, "graph", 0);
        step.set("lirn.graph.step", int64_t{steps});

        LirnValue result;
        bool failed = false;
        try {
            result = invoke_agent(*agent, input, env);
        } catch (const RaiseSignal& raised) {
            fiber_.drop_return();
            step.fail(raised.message);
            fiber_.log(LirnLogLevel::Warn, "Agent '" + name + "' raised: " + raised.message);
            result = LirnValue::make_string(raised.message);
            failed = true;
        }
        const GraphEdge* taken = choose_graph_edge(name, result, failed, env);
        if (!taken) {
            if (failed) throw RaiseSignal{result.s()};
            return result;
        }
        const std::string& to = taken->to.name;
        const bool ok = !failed && !result.is_null();
        step.set("lirn.graph.next", to);  // the agent's own name again: a retry edge
        if (to == name && taken->on_fail && !ok) continue;  // a retry: same agent, same input
        if (to == "done") {
            if (failed && !taken->on_fail) throw RaiseSignal{result.s()};
            return result;
        }
        if (to == "fail") {
            if (failed) throw RaiseSignal{result.s()};
            return LirnValue();
        }
        name = to;
        input = std::move(result);
    }
}

LirnValue Orchestrator::exec_flow() {
    const Program& program = fiber_.program();
    const EnvPtr& env = fiber_.globals();
    SpanScope span(fiber_.trace(), "flow", "flow", program.global_main ? program.global_main->line : 0);
    if (program.global_main) {
        fiber_.log(LirnLogLevel::Info, "Executing global main");
        try {
            return fiber_.take_return(fiber_.exec_body(program.global_main->as.block.body, env));
        } catch (ReturnSignal& signal) {
            return std::move(signal.value);
        }
    }
    if (program.agents.empty()) {
        fiber_.log(LirnLogLevel::Warn, "No agents defined");
        return LirnValue();
    }
    LirnValue input = env->get("flow.input");
    // The entry agent is the first, in declaration order, that no edge leads to.
    std::string start = program.agent_order.front();
    if (graph_->node_count() > 0) {
        for (const std::string& name : program.agent_order) {
            if (graph_->predecessors(AgentID{name}).empty()) {
                start = name;
                break;
            }
        }
    }
    LirnValue result = exec_graph_from(start, input, env);
    if (program.log_settings.metrics) print_metrics();
    return result;
}

LirnValue Orchestrator::exec_task_graph(const LirnNode* task_graph, const AgentDef& agent, const EnvPtr& env) {
    GraphEngine local;
    const LirnNodeList& edges = task_graph->as.graph.edges;
    // Only the order matters here: flags, retries and conditions of task edges have no effect.
    for (int32_t i = 0; i < edges.count; ++i) local.add_edge(graph_edge_of(edges.items[i]));
    std::vector<AgentID> order;
    try {
        order = local.topological_order();
    } catch (const std::runtime_error&) {
        // A cyclic task graph runs only the agent's first task (in declaration order).
        if (!agent.task_order.empty()) order.push_back(AgentID{agent.task_order.front()});
    }
    LirnValue running = env->get("__input__");
    for (const AgentID& id : order) {
        if (id.name == "done") break;
        const LirnNode* task = agent.find_task(id.name);
        if (!task) continue;
        fiber_.log(LirnLogLevel::Info, "  task: " + id.name);
        running = exec_task(agent, id.name, task, env, running, false);
    }
    return running;
}

LirnValue Orchestrator::run_statement(const LirnNode* node, const EnvPtr& env) {
    const std::string name = node->as.run.name ? node->as.run.name : "";
    fiber_.log(LirnLogLevel::Debug, "run " + name);
    if (!current_agent_ || name != "task_graph" || !current_agent_->task_graph) return LirnValue();
    try {
        return exec_task_graph(current_agent_->task_graph, *current_agent_, env);
    } catch (ReturnSignal& signal) {
        return std::move(signal.value);
    }
}

LirnValue Orchestrator::pipeline(const LirnNode* node, const EnvPtr& env) {
    const auto& pipeline = node->as.pipeline;
    LirnValue input = fiber_.eval(pipeline.input, env);
    if (pipeline.parallel) return run_parallel(*this, pipeline.stages, env, true, input);
    SpanScope stage(fiber_.trace(), "pipeline stage", "pipeline", node->line);
    const LirnNode* target = pipeline.stages.count > 0 ? pipeline.stages.items[0] : nullptr;
    EnvPtr scope = Env::make(env);
    scope->set("__input__", input);
    if (target && target->type == NODE_IDENT) {
        if (const AgentDef* agent = fiber_.find_agent(target->as.ident.name)) {
            try {
                return fiber_.take_return(exec_agent(*agent, input, scope));
            } catch (ReturnSignal& signal) {
                return std::move(signal.value);
            }
        }
    }
    if (target && target->type == NODE_TASK_CALL && target->as.task_call.args.count == 0) {
        scope->set("flow.input", input);
    }
    return fiber_.eval(target, scope);
}

}  // namespace lirn
