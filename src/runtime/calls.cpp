// Functions, closures, calls and the built-in functions print, typeof and sleep.
#include "core/json_writer.h"
#include "runtime/fiber_host.h"
#include "runtime/runners.h"

namespace lirn {

namespace {

// Built once: calls look these keys up on every call.
const std::string kFuncKey = "__func__";
// Must match the key `define_function` stores under, or `carry_source` finds nothing.
const std::string kSourceKey = "__source__";
constexpr size_t kFunctionKeys = 4;

// The record of a value a call may run: one a fiber made, whose marker a script
// has not overwritten.
const FunctionRecord* callable_record(const LirnValue& value) {
    // Null for any value without a record. A bare function is accepted at once; one in dictionary
    // form must still hold the string "func" under its marker key, so a script that overwrites
    // that entry makes the value uncallable.
    const FunctionRecord* record = value.function();
    if (!record || value.bare_function()) return record;
    const LirnValue* marker = value.find(kFuncKey);
    return marker && marker->kind() == LirnValue::Kind::String && marker->s() == "func" ? record : nullptr;
}

// A function carrying Python source hands it to its call's scope. A function is made with its
// four keys and no dictionary loses a key, so only one with more can carry a source.
[[gnu::noinline]] void carry_source(const LirnValue& function, Env& scope) {
    if (function.entries().size() <= kFunctionKeys) return;
    if (const LirnValue* source = function.find(kSourceKey)) scope.set("__python_source__", *source);
}

// The scope a call of `function` runs in: a child of the scope it captured, with a result slot
// of its own.
EnvPtr function_scope(const LirnValue& function, const FunctionRecord& record) {
    // The parent is the scope captured at definition, not the caller's, so free names in the body
    // resolve where the function was written.
    EnvPtr scope = Env::make_frame(record.scope, record.node->as.func.shape);
    if (!function.bare_function()) carry_source(function, *scope);
    return scope;
}

[[noreturn, gnu::cold, gnu::noinline]] void raise_arity(const LirnNode* fn, const LirnNode* call) {
    std::string description =
        fn->as.func.name ? "function '" + std::string(fn->as.func.name) + "'" : std::string("anonymous function");
    throw RaiseSignal{"ArityError: " + description + " expects " + std::to_string(fn->as.func.params.count) +
                      " argument(s), got " + std::to_string(call->as.call.args.count) + " at line " +
                      std::to_string(call->line)};
}

}  // namespace

LirnValue Fiber::make_function_value(const LirnNode* node, uint64_t closure_id, EnvPtr scope) {
    // `parse_and_eval` compares this count before and after an expression: if it has moved, the
    // arena is kept, because the record below points at nodes inside it. Making a function without
    // counting it would leave that pointer dangling.
    ++functions_made_;
    // Has to come before the next line, which moves `scope` away.
    frame_collector_.watch(scope, globals_.get());
    return LirnValue::make_function(FunctionRecord{node, std::move(scope), closure_id, node->as.func.is_arrow != 0});
}

// Each definition takes a new closure id from the counter in the runtime, so running the same node
// twice gives two ids. `statement` only decides whether Python source is attached; a node with a
// name is bound in `env` either way.
LirnValue Fiber::define_function(const LirnNode* node, const EnvPtr& env, bool statement) {
    LirnValue function = make_function_value(node, runtime_->closure_counter.fetch_add(1), env);
    if (statement) {
        const LirnValue* source = env->lookup("__python_source__");
        // This fifth entry is what gets the function past the size test in `carry_source`. It is
        // added before the name is bound, so the value stored under the name has it too.
        if (source) function.mut_entries().emplace("__source__", *source);
    }
    if (node->as.func.name) env->set(node->as.func.name, function);
    return function;
}

std::vector<LirnValue> Fiber::eval_args(const LirnNodeList& args, const EnvPtr& env) {
    std::vector<LirnValue> values;
    values.reserve(static_cast<size_t>(args.count));
    for (int32_t i = 0; i < args.count; ++i) values.push_back(eval(args.items[i], env));
    return values;
}

LirnValue Fiber::Runners::function_value(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.define_function(node, env, false);
}

LirnValue Fiber::Runners::function_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.define_function(node, env, true);
}

LirnValue Fiber::Runners::method_call(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    return self.eval_method(node, env, want);
}

LirnValue Fiber::Runners::call(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.eval_call(node, env);
}

LirnValue Fiber::eval_call(const LirnNode* node, const EnvPtr& env) {
    const LirnNode* callee_node = node->as.call.callee;
    // A function bound to a name is called from its binding, without copying it first.
    if (callee_node && callee_node->type == NODE_IDENT) {
        // A name that is unbound, or bound to something not callable, falls through to
        // `call_other`.
        if (const LirnValue* bound = bound_name(callee_node, *env)) {
            if (const FunctionRecord* record = callable_record(*bound)) return call_record(*bound, *record, node, env);
        }
    }
    return call_other(node, env);
}

// A call of anything but a function bound to a name: a built-in, an agent, a function an
// expression gives, or nothing.
LirnValue Fiber::call_other(const LirnNode* node, const EnvPtr& env) {
    const LirnNode* callee_node = node->as.call.callee;
    // An unbound name raises "undefined variable" here, except for tolerated names and agent
    // names, which read as null and go on to the checks below.
    LirnValue callee = eval(callee_node, env);
    if (callee.kind() == LirnValue::Kind::String) {
        bool handled = false;
        // For a string that names no built-in, `handled` comes back false with no argument
        // evaluated, so the steps below can still evaluate them once.
        LirnValue result = call_builtin(callee.s(), node, env, handled);
        if (handled) return result;
    }
    if (callable_record(callee)) return call_function(callee, node, env);
    if (callee_node && callee_node->type == NODE_IDENT) {
        // Reached only when the value is not callable, so a variable holding a function hides an
        // agent of the same name.
        if (const AgentDef* agent = find_agent(callee_node->as.ident.name)) {
            // All the arguments are evaluated for their effects, but only the first becomes the
            // input; with none, `flow.input` is used.
            std::vector<LirnValue> args = eval_args(node->as.call.args, env);
            LirnValue input = args.empty() ? env->get("flow.input") : std::move(args[0]);
            return invoke_agent(*agent, input, env);
        }
    }
    return LirnValue();
}

const LirnNode* Fiber::function_node(const LirnValue& function) const {
    const FunctionRecord* record = callable_record(function);
    return record ? record->node : nullptr;
}

// An arrow function's body is an expression whose value is the result; other bodies give what
// `take_return` makes of the executed statements. The catch serves a `return` met inside a
// statement that was run for its value, which leaves as a signal.
LirnValue Fiber::run_function_body(const LirnNode* fn, const EnvPtr& scope) {
    try {
        if (fn->as.func.is_arrow) return eval(fn->as.func.body, scope);
        const LirnNode* body = fn->as.func.body;
        if (!body) return LirnValue();
        if (body->type != NODE_BLOCK) return take_return(exec_stmt(body, scope));
        return take_return(exec_body(body->as.block.body, scope));
    } catch (ReturnSignal& signal) {
        return std::move(signal.value);
    }
}

LirnValue Fiber::call_function(const LirnValue& function, const LirnNode* call, const EnvPtr& env) {
    const FunctionRecord* record = callable_record(function);
    return record ? call_record(function, *record, call, env) : LirnValue();
}

// Everything needed from `function` and `record` is read before any argument runs, since an
// argument may rebind the variable `function` refers to.
LirnValue Fiber::call_record(const LirnValue& function, const FunctionRecord& record, const LirnNode* call,
                                   const EnvPtr& env) {
    control_->poll();
    const LirnNode* fn = record.node;
    const LirnNodeList& params = fn->as.func.params;
    const LirnNodeList& args = call->as.call.args;
    // Checked before any argument runs: calling a two-parameter function as `f(g())` raises
    // without calling `g`.
    if (params.count != args.count) raise_arity(fn, call);
    EnvPtr scope = function_scope(function, record);
    if (fn->as.func.params_in_slots) {
        // Arguments are evaluated in the caller's `env`, left to right, and go straight into the
        // new frame, argument i into slot i.
        for (int32_t i = 0; i < args.count; ++i) scope->bind_slot(static_cast<uint32_t>(i), eval(args.items[i], env));
    } else {
        for (int32_t i = 0; i < args.count; ++i) scope->set(ident_symbol(params.items[i]), eval(args.items[i], env));
    }
    return run_function_body(fn, scope);
}

// Calls a function with arguments already evaluated. Unlike `call_record`, a wrong argument count
// gives null here, not an ArityError, as does a value that is not callable.
LirnValue Fiber::apply_function(const LirnValue& function, std::vector<LirnValue> args) {
    const FunctionRecord* record = callable_record(function);
    const LirnNode* fn = record ? record->node : nullptr;
    if (!fn || static_cast<size_t>(fn->as.func.params.count) != args.size()) return LirnValue();
    control_->poll();
    EnvPtr scope = function_scope(function, *record);
    for (size_t i = 0; i < args.size(); ++i) {
        if (fn->as.func.params_in_slots) {
            scope->bind_slot(static_cast<uint32_t>(i), std::move(args[i]));
        } else {
            scope->set(ident_symbol(fn->as.func.params.items[i]), std::move(args[i]));
        }
    }
    return run_function_body(fn, scope);
}

LirnValue Fiber::invoke_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) {
    return host_->invoke_agent(agent, input, env);
}

// A string is written raw, but inside a list or dictionary it is written as JSON: "hi" prints as
// hi, while a list holding it shows the quotes.
void Fiber::write_print_value(const LirnValue& value) {
    if (value.kind() == LirnValue::Kind::List || value.kind() == LirnValue::Kind::Dict) {
        *out_ << json_stringify(value, 0);
    } else if (value.kind() == LirnValue::Kind::String) {
        *out_ << value.s();
    } else {
        *out_ << to_string(value);
    }
}

LirnValue Fiber::call_builtin(const std::string& name, const LirnNode* call, const EnvPtr& env, bool& handled) {
    const LirnNodeList& args = call->as.call.args;
    // Set first so that every matching branch can simply return; only the fall-through at the end
    // clears it.
    handled = true;
    if (name == "sleep") {
        SpanScope span(trace_, "sleep", "sleep", call->line);
        std::vector<LirnValue> values = eval_args(args, env);
        // Zero, a negative number or no argument does not sleep; arguments after the first are
        // evaluated and ignored.
        if (!values.empty() && values[0].number() > 0) span.guard([&] { control_->sleep(values[0].number()); });
        return LirnValue();
    }
    if (name == "__builtin_print__") {
        // Each value is written before the next argument is evaluated, with no separator: "a" and
        // 1 print as a1. If a later argument raises, the earlier ones are already out and the
        // newline is not.
        for (int32_t i = 0; i < args.count; ++i) write_print_value(eval(args.items[i], env));
        *out_ << "\n";
        return LirnValue();
    }
    if (name == "__builtin_typeof__") {
        // Only the first argument is evaluated; any others never run.
        LirnValue first = args.count > 0 ? eval(args.items[0], env) : LirnValue();
        return LirnValue::make_string(type_name(first));
    }
    handled = false;
    return LirnValue();
}

}  // namespace lirn
