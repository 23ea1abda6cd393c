// Agents and tasks: the orchestrator of a fiber, invocations, task runs, input resolution and
// task outputs, and the fiber's requests about them.
#include "orchestration/orchestrator.h"
#include "interop/interop_blocks.h"
#include "orchestration/graph_engine.h"
#include "parallel/parallel_blocks.h"

namespace lirn {

namespace {

// Pushes a frame and makes its agent current for as long as it lives.
class FrameGuard {
public:
    // saved_ is initialised from the pointer's present value before the body overwrites it, so
    // guards nest: each one puts back the agent that was current when it was made.
    FrameGuard(std::vector<TaskFrame>& frames, const AgentDef*& current, const AgentDef& agent)
        : frames_(frames), current_(current), saved_(current) {
        // The new frame starts without outputs, so a run of an agent does not see what an outer
        // run of the same agent has stored in its own frame.
        frames_.push_back(TaskFrame{&agent, {}});
        current_ = &agent;
    }
    // Runs on exceptions too, which keeps the stack and the current agent in step when a task
    // raises, returns or times out. It pops the last frame, so guards must end in reverse order of
    // their making, as local objects do.
    ~FrameGuard() {
        frames_.pop_back();
        current_ = saved_;
    }
    // A copy would pop a second frame for a single push.
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    std::vector<TaskFrame>& frames_;
    // A reference to the orchestrator's own pointer, so the guard changes current_agent_ itself
    // and not a copy of it.
    const AgentDef*& current_;
    const AgentDef* saved_;
};

// Lets callers build a string_view or std::string from a key that may be null; a null key then
// matches no setting name.
const char* key_of(const LirnKV& kv) { return kv.key ? kv.key : ""; }

}  // namespace

// Making an orchestrator also registers it as the host of its fiber, so fork() hooks up the branch
// fiber simply by constructing one.
Orchestrator::Orchestrator(Fiber& fiber) : fiber_(fiber), graph_(std::make_shared<GraphEngine>()) { fiber_.set_host(*this); }

Orchestrator::~Orchestrator() = default;

// Builds the orchestrator of a parallel branch with its own graph, cache and frames, so that what
// the branch stores does not touch the parent's. The journal is not carried over: it starts empty
// and later holds just what the branch itself stored, which is what publish_branch reads.
std::unique_ptr<Orchestrator> Orchestrator::fork(Fiber& branch, ScopeCopier& copier) const {
    auto forked = std::make_unique<Orchestrator>(branch);
    *forked->graph_ = *graph_;
    forked->retry_counts_ = retry_counts_;
    forked->output_format_ = output_format_;
    // Values pass through the copier instead of being assigned directly; the frames below use the
    // same copier.
    for (const auto& [name, value] : task_cache_) forked->task_cache_[name] = copier.copy_in(value);
    for (const TaskFrame& frame : frames_) {
        // The agent pointer is taken over as it is, because store_task_output recognises a frame
        // by the address of its agent.
        TaskFrame copy{frame.agent, {}};
        for (const auto& [task, value] : frame.outputs) copy.outputs[task] = copier.copy_in(value);
        forked->frames_.push_back(std::move(copy));
    }
    forked->current_agent_ = current_agent_;
    return forked;
}

// Replays the branch's journal through store_task_output, so the results reach this orchestrator's
// cache, its innermost frame for the agent and its own journal. The last of these lets nested
// branches pass results upwards level by level. When two branches stored the same task, the one
// published later wins.
void Orchestrator::publish_branch(const Orchestrator& branch) {
    for (const auto& [qualified, value] : branch.task_journal_) {
        // Splits at the first dot: "Writer.draft" gives agent "Writer" and task "draft". Entries
        // without a dot, or whose agent this fiber does not know, are skipped.
        size_t dot = qualified.find('.');
        if (dot == std::string::npos) continue;
        const AgentDef* agent = fiber_.find_agent(qualified.substr(0, dot));
        if (!agent) continue;
        store_task_output(*agent, qualified.substr(dot + 1), value);
    }
}

// Drops the outputs held in the cache and frames but leaves the journal, which publish_branch
// still needs. No FrameGuard may be alive here, since its destructor would then pop from an empty
// vector.
void Orchestrator::release_copied_outputs() {
    task_cache_.clear();
    frames_.clear();
}

// Runs a whole agent in a child scope, so setting __input__ does not overwrite the caller's own
// binding.
LirnValue Orchestrator::invoke_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) {
    EnvPtr scope = Env::make(env);
    scope->set("__input__", input);
    try {
        // exec_agent handles a return from a main body itself; the handler below takes one that
        // escapes from a task graph or a task list, and its value becomes the agent's result.
        return fiber_.take_return(exec_agent(agent, input, scope));
    } catch (ReturnSignal& signal) {
        return std::move(signal.value);
    }
}

// Tries to read `object.name` as a reference to a stored task output, and gives nullopt if it is
// none. Once an agent and task match, a missing output raises instead of giving nullopt, so the
// two cases stay distinct for the caller.
std::optional<LirnValue> Orchestrator::task_output_named(const LirnNode* object, std::string_view name) {
    const bool object_is_name = object && object->type == NODE_IDENT;
    if (name == "output") {
        // T.output inside an agent that has a task T.
        if (object_is_name && current_agent_ && current_agent_->find_task(object->as.ident.name)) {
            return require_task_output(current_agent_->name, object->as.ident.name);
        }
        // Agent.T.output.
        if (object && object->type == NODE_ATTR && object->as.attr.object && object->as.attr.object->type == NODE_IDENT) {
            const AgentDef* agent = fiber_.find_agent(object->as.attr.object->as.ident.name);
            if (agent && agent->find_task(object->as.attr.name ? object->as.attr.name : "")) {
                return require_task_output(agent->name, object->as.attr.name);
            }
        }
    }
    // The short form Agent.T. It is also reached with the name "output" when neither form above
    // matched, so an agent may have a task that is itself called output.
    if (object_is_name) {
        const AgentDef* agent = fiber_.find_agent(object->as.ident.name);
        if (agent && agent->find_task(std::string(name))) return require_task_output(agent->name, std::string(name));
    }
    return std::nullopt;
}

LirnValue Orchestrator::parallel(const LirnNodeList& statements, const EnvPtr& env) {
    return run_parallel(*this, statements, env, false, LirnValue());
}

LirnValue Orchestrator::interop(const LirnNode* node, const EnvPtr& env) { return run_interop_block(fiber_, node, env); }

// Looks in the cache alone and ignores the frames, unlike find_task_output. The pointer leads into
// the cache, so it must not be kept across release_copied_outputs.
const LirnValue* Orchestrator::cached_task_output(const std::string& qualified) const {
    auto cached = task_cache_.find(qualified);
    return cached == task_cache_.end() ? nullptr : &cached->second;
}

EnvPtr Orchestrator::make_agent_scope(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) {
    EnvPtr scope = Env::make(env);
    scope->set("provider", LirnValue::make_string(agent.provider));
    scope->set("model", LirnValue::make_string(agent.model));
    scope->set("temperature", LirnValue::make_number(agent.settings.temperature));
    scope->set("__input__", input);
    // Until a task has run, its bare name evaluates to that name as a string; exec_task then
    // replaces the binding with the output. These are set last, so a task named "model" hides the
    // setting of that name.
    for (const auto& [task_name, task] : agent.tasks) scope->set(task_name, LirnValue::make_string(task_name));
    return scope;
}

// Picks one of three ways to run: the main body if there is one, else the task graph, else the
// tasks in order of declaration. The frame and the closing delay lie inside the timeout, so the
// delay uses up the same budget as the work.
LirnValue Orchestrator::exec_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) {
    SpanScope span(fiber_.trace(), {"agent ", agent.name}, "agent", agent.main_body ? agent.main_body->line : 0);
    span.set("gen_ai.agent.name", agent.name);
    return fiber_.with_timeout(agent.timeout, "agent " + agent.name, [&]() -> LirnValue {
        // Checked before any task runs, so a bad delay is reported before work is spent on a
        // result.
        validate_delay(agent.delay, "agent " + agent.name);
        FrameGuard frame(frames_, current_agent_, agent);
        EnvPtr scope = make_agent_scope(agent, input, env);
        LirnValue result;
        if (agent.main_body) {
            try {
                result = fiber_.take_return(fiber_.exec_body(agent.main_body->as.block.body, scope));
            } catch (ReturnSignal& signal) {
                result = std::move(signal.value);
            }
        } else if (agent.task_graph) {
            result = exec_task_graph(agent.task_graph, agent, scope);
        } else {
            // Each output becomes the next task's input: with tasks a and b, a receives the
            // agent's input and b receives a's output. An agent without tasks returns its input
            // unchanged.
            result = input;
            for (const std::string& task_name : agent.task_order) {
                const LirnNode* task = agent.find_task(task_name);
                if (!task) continue;
                fiber_.log(LirnLogLevel::Info, "  task: " + task_name);
                result = exec_task(agent, task_name, task, scope, result, false);
            }
        }
        fiber_.control().sleep(agent.delay);
        return result;
    });
}

// Runs one task: finds its timeout, settles its input, reads its settings, calls the model if
// there are prompts, and stores the output. With `direct` set the given input is used as it stands
// and the "output" setting is honoured; otherwise an "input" setting may replace the input and
// "output" is ignored.
LirnValue Orchestrator::exec_task(const AgentDef& agent, const std::string& task_name, const LirnNode* task,
                                 const EnvPtr& env, const LirnValue& input, bool direct) {
    const LirnKVList& settings = task->as.task.settings;
    double budget = 0;
    // The timeout needs a pass of its own, because the budget must be known before with_timeout
    // starts. It is evaluated in the outer scope, where the task's own __input__ is not yet set.
    // If the key is repeated, the last value counts.
    for (int32_t i = 0; i < settings.count; ++i) {
        if (std::string_view(key_of(settings.items[i])) != "timeout") continue;
        LirnValue value = fiber_.eval(settings.items[i].value, env);
        if (value.kind() != LirnValue::Kind::Number) throw std::runtime_error("task " + task_name + ": timeout must be a number");
        budget = value.number();
    }
    SpanScope span(fiber_.trace(), {"task ", agent.name, ".", task_name}, "task", task->line);
    return fiber_.with_timeout(budget, "task " + agent.name + "." + task_name, [&]() -> LirnValue {
        LirnValue task_input = direct ? input : resolve_task_input(task, env, input);
        EnvPtr scope = Env::make(env);
        scope->set("__input__", task_input);
        // Puts the outer format back however the task ends. Evaluating a setting or prompt can run
        // another task, which must not leave its format behind in this one.
        struct RestoreFormat {
            std::string& format;
            std::string saved;
            ~RestoreFormat() { format = std::move(saved); }
        } restore{output_format_, output_format_};
        // A task without a format of its own starts from none instead of inheriting that of the
        // task that called it.
        output_format_.clear();

        std::vector<std::string> prompts;
        double delay = 0;
        // A copy, so the task's "tools" and "max_tool_rounds" override the agent's values for this
        // run alone.
        ToolSettings tools = agent.tools;
        for (int32_t i = 0; i < settings.count; ++i) {
            std::string_view key = key_of(settings.items[i]);
            const LirnNode* expr = settings.items[i].value;
            if (key == "prompt" || key == "prompts") {
                LirnValue value = fiber_.eval(expr, scope);
                if (value.kind() == LirnValue::Kind::List) {
                    for (const LirnValue& item : value.items()) prompts.push_back(to_string(item));
                } else {
                    prompts.push_back(to_string(value));
                }
            } else if (key == "output" && direct) {
                // These five words are taken literally and not looked up as variables: `output =
                // json` means "json" even if a variable json exists. Anything else is evaluated
                // and turned into text.
                std::string_view word = expr && expr->type == NODE_IDENT ? expr->as.ident.name : "";
                if (word == "json" || word == "text" || word == "csv" || word == "structured" || word == "minimal") {
                    output_format_ = std::string(word);
                } else {
                    output_format_ = to_string(fiber_.eval(expr, scope));
                }
            } else if (key == "delay") {
                LirnValue value = fiber_.eval(expr, scope);
                if (value.kind() != LirnValue::Kind::Number) {
                    throw std::runtime_error("task " + task_name + ": delay must be a number");
                }
                delay = value.number();
            } else if (key == "tools") {
                // Kept as an unevaluated expression, as collect_agent does for the agent's own
                // tools.
                tools.tools = expr;
            } else if (key == "max_tool_rounds") {
                tools.max_rounds = tool_rounds(fiber_.eval(expr, scope), "task " + task_name);
            }
        }
        validate_delay(delay, "task " + task_name);
        // Set after the loop, since evaluating a setting may have run another task and left that
        // one's name here.
        llm_task_ = task_name;
        // A task without prompts makes no model call and passes its input through as the output.
        LirnValue output = prompts.empty() ? task_input : call_llm(agent, prompts, task_input, scope, tools);
        fiber_.control().sleep(delay);
        store_task_output(agent, task_name, output);
        // Binds the output in the caller's scope, not in the task's own, so that later tasks and
        // the rest of the agent can use it by the task's name.
        env->set(task_name, output);
        return output;
    });
}

// The first "input" setting counts; without one the input handed in, such as the previous task's
// output, is used.
LirnValue Orchestrator::resolve_task_input(const LirnNode* task, const EnvPtr& env, const LirnValue& input) {
    const LirnKVList& settings = task->as.task.settings;
    const LirnNode* setting = nullptr;
    for (int32_t i = 0; i < settings.count && !setting; ++i) {
        if (std::string_view(key_of(settings.items[i])) == "input") setting = settings.items[i].value;
    }
    if (!setting) return input;
    // `Agent->Task` without arguments names a stored output; it never reruns the task.
    if (setting->type == NODE_TASK_CALL && setting->as.task_call.args.count == 0 &&
        setting->as.task_call.target && setting->as.task_call.target->type == NODE_IDENT) {
        const AgentDef* source = fiber_.find_agent(setting->as.task_call.target->as.ident.name);
        const char* source_task = setting->as.task_call.name ? setting->as.task_call.name : "";
        // An unknown agent or task falls through to the ordinary evaluation below, while a known
        // task that has no output yet raises.
        if (source && source->find_task(source_task)) return require_task_output(source->name, source_task);
    }
    return fiber_.eval(setting, env);
}

// Writes to three places: the cache, the journal that publish_branch replays, and the frame of the
// agent's current run.
void Orchestrator::store_task_output(const AgentDef& agent, const std::string& task_name, const LirnValue& value) {
    const std::string qualified = agent.name + "." + task_name;
    task_cache_[qualified] = value;
    task_journal_[qualified] = value;
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        // Only the innermost frame is updated. If an agent calls itself, the stack holds it twice
        // and the outer run keeps its own output.
        if (frame->agent == &agent) {
            frame->outputs[task_name] = value;
            break;
        }
    }
}

// While an agent is running, its innermost frame alone decides: a task that has not run in it
// counts as missing, even if the cache has a result from an earlier run. The cache answers only
// for agents that are not on the stack.
const LirnValue* Orchestrator::find_task_output(const std::string& agent_name, const std::string& task_name) const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        if (frame->agent && frame->agent->name == agent_name) {
            auto it = frame->outputs.find(task_name);
            return it == frame->outputs.end() ? nullptr : &it->second;
        }
    }
    auto cached = task_cache_.find(agent_name + "." + task_name);
    return cached == task_cache_.end() ? nullptr : &cached->second;
}

LirnValue Orchestrator::require_task_output(const std::string& agent_name, const std::string& task_name) const {
    const LirnValue* found = find_task_output(agent_name, task_name);
    if (!found) throw RaiseSignal{"task output not available: " + agent_name + "." + task_name};
    return *found;
}

// Runs one task outside its agent's normal sequence. The task's own timeout is applied inside the
// agent's, and the scope holds the task names but not provider, model or temperature.
LirnValue Orchestrator::direct_task_call(const AgentDef& agent, const std::string& task_name, const LirnNode* task,
                                        const LirnValue& input, const EnvPtr& env) {
    // From here on, outputs of sibling tasks cached by earlier runs are hidden, because
    // find_task_output stops at this empty frame.
    FrameGuard frame(frames_, current_agent_, agent);
    EnvPtr scope = Env::make(env);
    scope->set("__input__", input);
    for (const auto& [name, node] : agent.tasks) scope->set(name, LirnValue::make_string(name));
    return fiber_.with_timeout(agent.timeout, "agent " + agent.name,
                        [&] { return exec_task(agent, task_name, task, scope, input, true); });
}

// Serves both `Agent->Task(...)` and a call of the whole agent, which has an empty function name.
// Just the first argument is used; without arguments the input is the flow's.
LirnValue Orchestrator::agent_task_call(const LirnNode* node, const std::string& target, const std::string& function,
                                        std::vector<LirnValue> args, const EnvPtr& env) {
    LirnValue input = args.empty() ? env->get("flow.input") : args[0];
    const AgentDef* agent = fiber_.find_agent(target);
    if (!agent) {
        if (fiber_.runtime().strict) fiber_.runtime_error("Agent not found: " + target, node->line);
        fiber_.log(LirnLogLevel::Warn, "Agent not found: " + target);
        return LirnValue();
    }
    if (function.empty()) return invoke_agent(*agent, input, env);
    if (args.empty()) {
        // A call without arguments reuses the stored output if there is one and runs the task
        // otherwise. Passing an argument forces a new run.
        if (const LirnValue* stored = find_task_output(agent->name, function)) return *stored;
    }
    const LirnNode* task = agent->find_task(function);
    if (!task) throw RaiseSignal{"task not found: " + agent->name + "->" + function};
    return direct_task_call(*agent, function, task, input, env);
}

// The agent runs to its end within this call and its result is dropped, so an exception from it
// reaches the caller. An unknown name has no effect beyond the log line.
LirnValue Orchestrator::spawn(const LirnNode* node, const EnvPtr& env) {
    const std::string name = node->as.spawn.agent ? node->as.spawn.agent : "";
    LirnValue input = node->as.spawn.input ? fiber_.eval(node->as.spawn.input, env) : env->get("__input__");
    fiber_.log(LirnLogLevel::Info, "spawn " + name + " (async fire-and-forget)");
    if (const AgentDef* agent = fiber_.find_agent(name)) invoke_agent(*agent, input, env);
    return LirnValue();
}

}  // namespace lirn
