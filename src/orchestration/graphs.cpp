// Agent graph walks, edge conditions, task graphs and `>>` pipelines.
#include "runtime/interpreter.h"

namespace lirn {

GraphEdge graph_edge_of(const LirnNode* edge) {
    GraphEdge graph_edge;
    graph_edge.from = AgentID{edge->as.edge.from ? edge->as.edge.from : ""};
    graph_edge.to = AgentID{edge->as.edge.to ? edge->as.edge.to : ""};
    graph_edge.on_success = edge->as.edge.on_success != 0;
    graph_edge.on_fail = edge->as.edge.on_fail != 0;
    graph_edge.max_retries = edge->as.edge.max_retries;
    graph_edge.condition = edge->as.edge.condition ? edge->as.edge.condition : "";
    return graph_edge;
}

bool Interpreter::eval_condition(const std::string& condition, const LirnValue& result, const EnvPtr& env) {
    if (condition.empty()) return true;
    auto scope = std::make_shared<Env>(env);
    scope->set("output", result);
    if (result.kind == LirnValue::Kind::Dict) {
        for (const auto& [key, value] : result.entries) scope->set(key, value);
    } else if (result.kind == LirnValue::Kind::Number) {
        scope->set("value", result);
    }
    bool parsed = false;
    LirnValue value = parse_and_eval(condition, "<condition>", 0x1000, scope, parsed);
    return parsed && value.is_truthy();
}

LirnValue Interpreter::exec_graph_from(const std::string& name, const LirnValue& input, const EnvPtr& env) {
    const AgentDef* agent = name == "done" || name == "fail" ? nullptr : find_agent(name);
    if (!agent) return input;
    log(LirnLogLevel::Info, "Executing agent: " + name);

    LirnValue result;
    bool failed = false;
    try {
        result = invoke_agent(*agent, input, env);
    } catch (const RaiseSignal& raised) {
        returning_ = false;
        log(LirnLogLevel::Warn, "Agent '" + name + "' raised: " + raised.message);
        result = LirnValue::make_string(raised.message);
        failed = true;
    }
    const bool ok = !failed && !result.is_null();

    const std::vector<GraphEdge>& edges = graph_.out_edges(AgentID{name});
    const GraphEdge* taken = nullptr;
    for (const GraphEdge& edge : edges) {
        if (edge.on_fail && !ok) {
            if (edge.to.name == name) {
                int32_t& retries = retry_counts_[name];
                if (retries < edge.max_retries) {
                    ++retries;
                    log(LirnLogLevel::Info, "  retry " + std::to_string(retries) + "/" + std::to_string(edge.max_retries));
                    return exec_graph_from(name, input, env);
                }
                continue;
            }
            if (eval_condition(edge.condition, result, env)) {
                taken = &edge;
                break;
            }
            continue;
        }
        bool flags_match = (edge.on_success && ok) || (!edge.on_success && !edge.on_fail);
        if (flags_match ? eval_condition(edge.condition, result, env)
                        : !edge.condition.empty() && eval_condition(edge.condition, result, env)) {
            taken = &edge;
            break;
        }
    }
    if (!taken) {
        if (failed) throw RaiseSignal{result.s};
        return result;
    }
    const std::string& to = taken->to.name;
    if (!failed) {
        if (to == "done") return result;
        if (to == "fail") return LirnValue();
        return exec_graph_from(to, result, env);
    }
    if (to == "done") {
        if (taken->on_fail) return result;
        throw RaiseSignal{result.s};
    }
    if (to == "fail") throw RaiseSignal{result.s};
    return exec_graph_from(to, result, env);
}

LirnValue Interpreter::exec_task_graph(const LirnNode* task_graph, const AgentDef& agent, const EnvPtr& env) {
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
        log(LirnLogLevel::Info, "  task: " + id.name);
        running = exec_task(agent, id.name, task, env, running, false);
    }
    return running;
}

LirnValue Interpreter::exec_run(const LirnNode* node, const EnvPtr& env) {
    const std::string name = node->as.run.name ? node->as.run.name : "";
    log(LirnLogLevel::Debug, "run " + name);
    if (!current_agent_ || name != "task_graph" || !current_agent_->task_graph) return LirnValue();
    try {
        return exec_task_graph(current_agent_->task_graph, *current_agent_, env);
    } catch (ReturnSignal& signal) {
        return std::move(signal.value);
    }
}

LirnValue Interpreter::eval_pipeline(const LirnNode* node, const EnvPtr& env) {
    const auto& pipeline = node->as.pipeline;
    LirnValue input = eval(pipeline.input, env);
    if (pipeline.parallel) return exec_parallel(pipeline.stages, env, true, input);
    const LirnNode* target = pipeline.stages.count > 0 ? pipeline.stages.items[0] : nullptr;
    auto scope = std::make_shared<Env>(env);
    scope->set("__input__", input);
    if (target && target->type == NODE_IDENT) {
        if (const AgentDef* agent = find_agent(target->as.ident.name)) {
            try {
                return take_return(exec_agent(*agent, input, scope));
            } catch (ReturnSignal& signal) {
                return std::move(signal.value);
            }
        }
    }
    if (target && target->type == NODE_TASK_CALL && target->as.task_call.args.count == 0) {
        scope->set("flow.input", input);
    }
    return eval(target, scope);
}

}  // namespace lirn
