// Module calls `module->function(args)`: looked up in the module table, run under the native
// lock when the module asks for it, and reported when no module has the function; calls of
// the same form on an agent go to the host.
#include "runtime/fiber.h"
#include "runtime/fiber_host.h"
#include "runtime/module_registry.h"

namespace lirn {

LirnValue Fiber::eval_builtin_call(const std::string& module, const std::string& function,
                                   const std::vector<LirnValue>& args, const EnvPtr& env, int32_t line) {
    if (const ModuleEntry* entry = find_module_handler(module)) {
        std::unique_lock<std::timed_mutex> lock;
        if (entry->serialised) lock = native_lock();
        const LogSink sink = log_sink();
        const ModuleCall call{module, function, args, *control_, runtime_->context, *env, owner_id_, *err_, sink};
        if (std::optional<LirnValue> result = entry->handler(call)) return std::move(*result);
    }
    if (runtime_->strict) runtime_error("unknown builtin: " + module + "->" + function, line);
    log(LirnLogLevel::Warn, "unknown builtin: " + module + "->" + function);
    return LirnValue();
}

// `target->function(args)`: the arguments first, then the target; a module's function here,
// an agent's task by the host.
LirnValue Fiber::eval_task_call(const LirnNode* node, const EnvPtr& env) {
    const auto& call = node->as.task_call;
    std::vector<LirnValue> args = eval_args(call.args, env);
    const std::string function = call.name ? call.name : "";
    const LirnNode* target = call.target;
    const bool target_is_name = target && target->type == NODE_IDENT;
    const std::string target_name = target_is_name ? target->as.ident.name : to_string(eval(target, env));
    if (target_is_name && find_module_handler(target_name)) {
        SpanScope span(trace_, {target_name, "->", function}, target_name == "sleep" ? "sleep" : "module", node->line);
        return span.guard([&] { return eval_builtin_call(target_name, function, args, env, node->line); });
    }
    return host_->agent_task_call(node, target_name, function, std::move(args), env);
}

}  // namespace lirn
