// Module calls `module->function(args)`: looked up in the module table, run under the native
// lock when the module asks for it, and reported when no module has the function.
#include "runtime/interpreter.h"
#include "runtime/module_registry.h"

namespace lirn {

LirnValue Interpreter::eval_builtin_call(const std::string& module, const std::string& function,
                                         const std::vector<LirnValue>& args, const EnvPtr& env) {
    if (const ModuleEntry* entry = find_module_handler(module)) {
        std::unique_lock<std::timed_mutex> lock;
        if (entry->serialised) lock = native_lock();
        const LogSink sink = log_sink();
        const ModuleCall call{module, function, args, *control_, runtime_->context, *env, owner_id_, *err_, sink};
        if (std::optional<LirnValue> result = entry->handler(call)) return std::move(*result);
    }
    if (runtime_->strict) runtime_error("unknown builtin: " + module + "->" + function, call_line_);
    log(LirnLogLevel::Warn, "unknown builtin: " + module + "->" + function);
    return LirnValue();
}

}  // namespace lirn
