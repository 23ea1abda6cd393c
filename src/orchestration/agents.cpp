// Agents and tasks: invocations, task runs, input resolution and task outputs.
#include "runtime/interpreter.h"
#include "runtime/module_registry.h"

namespace lirn {

namespace {

// Pushes a frame and makes its agent current for as long as it lives.
class FrameGuard {
public:
    FrameGuard(std::vector<TaskFrame>& frames, const AgentDef*& current, const AgentDef& agent)
        : frames_(frames), current_(current), saved_(current) {
        frames_.push_back(TaskFrame{&agent, {}});
        current_ = &agent;
    }
    ~FrameGuard() {
        frames_.pop_back();
        current_ = saved_;
    }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    std::vector<TaskFrame>& frames_;
    const AgentDef*& current_;
    const AgentDef* saved_;
};

bool is_module_name(std::string_view name) { return find_module_handler(name) != nullptr; }

const char* key_of(const LirnKV& kv) { return kv.key ? kv.key : ""; }

}  // namespace

const AgentDef* Interpreter::find_agent(std::string_view name) const {
    if (program_->agents.empty()) return nullptr;
    auto it = program_->agents.find(std::string(name));
    return it == program_->agents.end() ? nullptr : &it->second;
}

EnvPtr Interpreter::make_agent_scope(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) {
    EnvPtr scope = Env::make(env);
    scope->set("provider", LirnValue::make_string(agent.provider));
    scope->set("model", LirnValue::make_string(agent.model));
    scope->set("temperature", LirnValue::make_number(agent.settings.temperature));
    scope->set("__input__", input);
    for (const auto& [task_name, task] : agent.tasks) scope->set(task_name, LirnValue::make_string(task_name));
    return scope;
}

LirnValue Interpreter::exec_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) {
    SpanScope span(trace_, {"agent ", agent.name}, "agent", agent.main_body ? agent.main_body->line : 0);
    span.set("gen_ai.agent.name", agent.name);
    return with_timeout(agent.timeout, "agent " + agent.name, [&]() -> LirnValue {
        validate_delay(agent.delay, "agent " + agent.name);
        FrameGuard frame(frames_, current_agent_, agent);
        EnvPtr scope = make_agent_scope(agent, input, env);
        LirnValue result;
        if (agent.main_body) {
            try {
                result = take_return(exec_body(agent.main_body->as.block.body, scope));
            } catch (ReturnSignal& signal) {
                result = std::move(signal.value);
            }
        } else if (agent.task_graph) {
            result = exec_task_graph(agent.task_graph, agent, scope);
        } else {
            result = input;
            for (const std::string& task_name : agent.task_order) {
                const LirnNode* task = agent.find_task(task_name);
                if (!task) continue;
                log(LirnLogLevel::Info, "  task: " + task_name);
                result = exec_task(agent, task_name, task, scope, result, false);
            }
        }
        control_->sleep(agent.delay);
        return result;
    });
}

LirnValue Interpreter::exec_task(const AgentDef& agent, const std::string& task_name, const LirnNode* task,
                                 const EnvPtr& env, const LirnValue& input, bool direct) {
    const LirnKVList& settings = task->as.task.settings;
    double budget = 0;
    for (int32_t i = 0; i < settings.count; ++i) {
        if (std::string_view(key_of(settings.items[i])) != "timeout") continue;
        LirnValue value = eval(settings.items[i].value, env);
        if (value.kind() != LirnValue::Kind::Number) throw std::runtime_error("task " + task_name + ": timeout must be a number");
        budget = value.number();
    }
    SpanScope span(trace_, {"task ", agent.name, ".", task_name}, "task", task->line);
    return with_timeout(budget, "task " + agent.name + "." + task_name, [&]() -> LirnValue {
        LirnValue task_input = direct ? input : resolve_task_input(agent, task, env, input);
        EnvPtr scope = Env::make(env);
        scope->set("__input__", task_input);
        struct RestoreFormat {
            std::string& format;
            std::string saved;
            ~RestoreFormat() { format = std::move(saved); }
        } restore{output_format_, output_format_};
        output_format_.clear();

        std::vector<std::string> prompts;
        double delay = 0;
        ToolSettings tools = agent.tools;
        for (int32_t i = 0; i < settings.count; ++i) {
            std::string_view key = key_of(settings.items[i]);
            const LirnNode* expr = settings.items[i].value;
            if (key == "prompt" || key == "prompts") {
                LirnValue value = eval(expr, scope);
                if (value.kind() == LirnValue::Kind::List) {
                    for (const LirnValue& item : value.items()) prompts.push_back(to_string(item));
                } else {
                    prompts.push_back(to_string(value));
                }
            } else if (key == "output" && direct) {
                std::string_view word = expr && expr->type == NODE_IDENT ? expr->as.ident.name : "";
                if (word == "json" || word == "text" || word == "csv" || word == "structured" || word == "minimal") {
                    output_format_ = std::string(word);
                } else {
                    output_format_ = to_string(eval(expr, scope));
                }
            } else if (key == "delay") {
                LirnValue value = eval(expr, scope);
                if (value.kind() != LirnValue::Kind::Number) {
                    throw std::runtime_error("task " + task_name + ": delay must be a number");
                }
                delay = value.number();
            } else if (key == "tools") {
                tools.tools = expr;
            } else if (key == "max_tool_rounds") {
                tools.max_rounds = tool_rounds(eval(expr, scope), "task " + task_name);
            }
        }
        validate_delay(delay, "task " + task_name);
        llm_task_ = task_name;
        LirnValue output = prompts.empty() ? task_input : call_llm(agent, prompts, task_input, scope, tools);
        control_->sleep(delay);
        store_task_output(agent, task_name, output);
        env->set(task_name, output);
        return output;
    });
}

LirnValue Interpreter::resolve_task_input(const AgentDef& agent, const LirnNode* task, const EnvPtr& env,
                                          const LirnValue& input) {
    const LirnKVList& settings = task->as.task.settings;
    const LirnNode* setting = nullptr;
    for (int32_t i = 0; i < settings.count && !setting; ++i) {
        if (std::string_view(key_of(settings.items[i])) == "input") setting = settings.items[i].value;
    }
    if (!setting) return input;
    // `Agent->Task` without arguments names a stored output; it never reruns the task.
    if (setting->type == NODE_TASK_CALL && setting->as.task_call.args.count == 0 &&
        setting->as.task_call.target && setting->as.task_call.target->type == NODE_IDENT) {
        const AgentDef* source = find_agent(setting->as.task_call.target->as.ident.name);
        const char* source_task = setting->as.task_call.name ? setting->as.task_call.name : "";
        if (source && source->find_task(source_task)) return require_task_output(source->name, source_task);
    }
    (void)agent;
    return eval(setting, env);
}

void Interpreter::store_task_output(const AgentDef& agent, const std::string& task_name, const LirnValue& value) {
    const std::string qualified = agent.name + "." + task_name;
    task_cache_[qualified] = value;
    task_journal_[qualified] = value;
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        if (frame->agent == &agent) {
            frame->outputs[task_name] = value;
            break;
        }
    }
}

const LirnValue* Interpreter::find_task_output(const std::string& agent_name, const std::string& task_name) const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        if (frame->agent && frame->agent->name == agent_name) {
            auto it = frame->outputs.find(task_name);
            return it == frame->outputs.end() ? nullptr : &it->second;
        }
    }
    auto cached = task_cache_.find(agent_name + "." + task_name);
    return cached == task_cache_.end() ? nullptr : &cached->second;
}

LirnValue Interpreter::require_task_output(const std::string& agent_name, const std::string& task_name) const {
    const LirnValue* found = find_task_output(agent_name, task_name);
    if (!found) throw RaiseSignal{"task output not available: " + agent_name + "." + task_name};
    return *found;
}

LirnValue Interpreter::direct_task_call(const AgentDef& agent, const std::string& task_name, const LirnNode* task,
                                        const LirnValue& input, const EnvPtr& env) {
    FrameGuard frame(frames_, current_agent_, agent);
    EnvPtr scope = Env::make(env);
    scope->set("__input__", input);
    for (const auto& [name, node] : agent.tasks) scope->set(name, LirnValue::make_string(name));
    return with_timeout(agent.timeout, "agent " + agent.name,
                        [&] { return exec_task(agent, task_name, task, scope, input, true); });
}

LirnValue Interpreter::eval_task_call(const LirnNode* node, const EnvPtr& env) {
    const auto& call = node->as.task_call;
    std::vector<LirnValue> args = eval_args(call.args, env);
    const std::string function = call.name ? call.name : "";
    const LirnNode* target = call.target;
    const bool target_is_name = target && target->type == NODE_IDENT;
    const std::string target_name = target_is_name ? target->as.ident.name : to_string(eval(target, env));
    if (target_is_name && is_module_name(target_name)) {
        call_line_ = node->line;
        SpanScope span(trace_, {target_name, "->", function}, target_name == "sleep" ? "sleep" : "module", node->line);
        return span.guard([&] { return eval_builtin_call(target_name, function, args, env); });
    }

    LirnValue input = args.empty() ? env->get("flow.input") : args[0];
    const AgentDef* agent = find_agent(target_name);
    if (!agent) {
        if (runtime_->strict) runtime_error("Agent not found: " + target_name, node->line);
        log(LirnLogLevel::Warn, "Agent not found: " + target_name);
        return LirnValue();
    }
    if (function.empty()) return invoke_agent(*agent, input, env);
    if (args.empty()) {
        if (const LirnValue* stored = find_task_output(agent->name, function)) return *stored;
    }
    const LirnNode* task = agent->find_task(function);
    if (!task) throw RaiseSignal{"task not found: " + agent->name + "->" + function};
    return direct_task_call(*agent, function, task, input, env);
}

LirnValue Interpreter::exec_spawn(const LirnNode* node, const EnvPtr& env) {
    const std::string name = node->as.spawn.agent ? node->as.spawn.agent : "";
    LirnValue input = node->as.spawn.input ? eval(node->as.spawn.input, env) : env->get("__input__");
    log(LirnLogLevel::Info, "spawn " + name + " (async fire-and-forget)");
    if (const AgentDef* agent = find_agent(name)) invoke_agent(*agent, input, env);
    return LirnValue();
}

}  // namespace lirn
