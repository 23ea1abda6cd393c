// Method calls on values: the interpreter's side of the method catalogues.
#include "frontend/resolver.h"
#include "runtime/runners.h"
#include "runtime/methods.h"

namespace lirn {

LirnValue Interpreter::eval_method(const LirnNode* node, const EnvPtr& env, bool want) {
    const LirnNode* receiver_node = node->as.method_call.object;
    const std::string name = node->as.method_call.name ? node->as.method_call.name : "";
    const LirnNodeList& arg_nodes = node->as.method_call.args;
    const bool args_pure = args_are_pure(node);
    // A variable's list or string is read in place when no argument can change it.
    LirnValue receiver_copy;
    const LirnValue* bound_receiver = args_pure ? plain_binding(receiver_node, env) : nullptr;
    if (!bound_receiver) receiver_copy = eval(receiver_node, env);
    const LirnValue& receiver = bound_receiver ? *bound_receiver : receiver_copy;
    const bool plain_name = receiver_node && receiver_node->type == NODE_IDENT;
    const std::string_view receiver_name = plain_name ? receiver_node->as.ident.name : "";
    if (plain_name && receiver_name == "__result__" && (name == "append" || name == "pop")) {
        throw RaiseSignal{"InteropError: __result__ is read-only; copy it before modifying"};
    }
    std::vector<LirnValue> args = eval_args(arg_nodes, env);

    if (receiver.kind() == LirnValue::Kind::List) {
        // append and pop on a variable holding a list change that variable, in place.
        if (name == "append" || name == "pop") {
            LirnValue* bound = plain_name ? bound_name(receiver_node, *env) : nullptr;
            if (bound && bound->kind() == LirnValue::Kind::List) {
                if (name == "append") {
                    bound->mut_items().push_back(args.empty() ? LirnValue() : std::move(args[0]));
                    return want ? *bound : LirnValue();
                }
                if (bound->items().empty()) return LirnValue();
                LirnValue last = std::move(bound->items().back());
                bound->mut_items().pop_back();
                return last;
            }
        }
        if (auto result = list_method(name, receiver, args)) return std::move(*result);
    } else if (receiver.kind() == LirnValue::Kind::String) {
        if (auto result = string_method(name, receiver.s(), args, [this] { control_->check(); })) {
            return std::move(*result);
        }
    } else if (receiver.kind() == LirnValue::Kind::Number) {
        if (auto result = number_method(name, receiver.number())) return std::move(*result);
    }

    if (name == "run") {
        std::string agent_name = plain_name ? std::string(receiver_name) : to_string(receiver);
        const AgentDef* agent = find_agent(agent_name);
        if (!agent) {
            if (runtime_->strict) runtime_error("Agent not found: " + agent_name, node->line);
            log(LirnLogLevel::Warn, "Agent not found: " + agent_name);
            return LirnValue();
        }
        LirnValue input = args.empty() ? env->get("flow.input") : std::move(args[0]);
        return invoke_agent(*agent, input, env);
    }
    if (name == "isempty") {
        if (receiver.is_null()) return LirnValue::make_bool(true);
        return LirnValue::make_bool(receiver.kind() == LirnValue::Kind::Dict && receiver.entries().empty());
    }
    if (name == "length" || name == "size") return LirnValue::make_number(0);
    if (name == "upper") return LirnValue::make_string(ascii_upper(to_string(receiver)));
    if (name == "lower") return LirnValue::make_string(ascii_lower(to_string(receiver)));
    if (name == "current") return LirnValue::make_string("session-default");
    if (name == "new") return LirnValue::make_string(new_session());
    if (runtime_->strict) runtime_error("unknown method '" + name + "' on " + type_name(receiver), node->line);
    return LirnValue();
}

}  // namespace lirn
