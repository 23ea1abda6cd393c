// Method calls on values: the fiber's side of the method catalogues.
#include "frontend/resolver.h"
#include "runtime/runners.h"
#include "runtime/methods.h"

#include <algorithm>
#include <array>
#include <span>

namespace lirn {

namespace {

// Arguments evaluated in order; the few most calls have stay on the stack.
class MethodCallArgs {
public:
    // Arguments are evaluated left to right into storage sized beforehand, so the pointer taken
    // here stays valid through the loop: four arguments fit in few_, while a fifth sends all five
    // to many_. A negative count is read as zero. The span points into this object's own members,
    // so a copied or moved instance would still refer to the old one's storage.
    MethodCallArgs(Fiber& fiber, const LirnNodeList& nodes, const EnvPtr& env) {
        const auto count = static_cast<size_t>(std::max(nodes.count, 0));
        LirnValue* at = few_.data();
        if (count > few_.size()) {
            many_.resize(count);
            at = many_.data();
        }
        for (size_t i = 0; i < count; ++i) at[i] = fiber.eval(nodes.items[i], env);
        values_ = std::span<LirnValue>(at, count);
    }
    // The elements are writable on purpose: append and run move their first argument out. The span
    // must not outlive this object.
    std::span<LirnValue> values() const { return values_; }

private:
    std::array<LirnValue, 4> few_;
    std::vector<LirnValue> many_;
    std::span<LirnValue> values_;
};

}  // namespace

// Evaluates receiver, then arguments, then picks by the receiver's kind: the in-place list write,
// the catalogue entry for that kind, or any_value_method when there is no entry.
LirnValue Fiber::eval_method(const LirnNode* node, const EnvPtr& env, bool want) {
    const auto& call = node->as.method_call;
    const LirnNode* receiver_node = call.object;
    const MethodId id = call.method ? static_cast<MethodId>(call.method) : method_id(call.name ? call.name : "");
    const bool plain_name = receiver_node && receiver_node->type == NODE_IDENT;
    const bool writes_list = id == MethodId::Append || id == MethodId::Pop;
    // Tested before anything is evaluated, so a refused write leaves no side effects from its
    // arguments.
    if (plain_name && writes_list && std::string_view(receiver_node->as.ident.name) == "__result__") {
        throw RaiseSignal{"InteropError: __result__ is read-only; copy it before modifying"};
    }
    // A variable's list or string is read in place when no argument can change it.
    LirnValue receiver_copy;
    // With impure arguments the receiver is copied first, so a method sees the value from before
    // the arguments ran.
    LirnValue* bound_receiver = args_are_pure(node) ? plain_binding(receiver_node, env) : nullptr;
    if (!bound_receiver) receiver_copy = eval(receiver_node, env);
    const LirnValue& receiver = bound_receiver ? *bound_receiver : receiver_copy;
    MethodCallArgs evaluated(*this, call.args, env);
    std::span<LirnValue> args = evaluated.values();

    const MethodKinds& kinds = method_kinds(id);
    switch (receiver.kind()) {
        case LirnValue::Kind::List:
            // append and pop on a variable holding a list change that variable, in place.
            if (writes_list && plain_name) {
                // The name is looked up again when the arguments were impure, since they may have
                // rebound it. The kind is rechecked for the same reason; if the variable no longer
                // holds a list, the catalogue works on the earlier copy.
                LirnValue* bound = bound_receiver ? bound_receiver : bound_name(receiver_node, *env);
                if (bound && bound->kind() == LirnValue::Kind::List) return write_list(id, *bound, args, want);
            }
            if (kinds.list) return kinds.list(receiver, args);
            break;
        case LirnValue::Kind::String:
            if (kinds.string) return kinds.string(receiver.s(), args, [this] { control_->check(); });
            break;
        case LirnValue::Kind::Number:
            if (kinds.number) return kinds.number(receiver.number(), args);
            break;
        default: break;
    }
    // Also reached when the kind has no entry for this method: upper on the number 5 ends here and
    // works on its text.
    return any_value_method(id, node, receiver, args, env);
}

// append or pop on the list a variable holds.
LirnValue Fiber::write_list(MethodId id, LirnValue& list, std::span<LirnValue> args, bool want) {
    // Append without an argument adds a null. The list is returned only when the caller wants the
    // value, which spares a dropped statement the result.
    if (id == MethodId::Append) {
        list.mut_items().push_back(args.empty() ? LirnValue() : std::move(args[0]));
        return want ? list : LirnValue();
    }
    if (list.items().empty()) return LirnValue();
    // The element is moved out before pop_back destroys it; the empty case has already returned
    // null.
    LirnValue last = std::move(list.mut_items().back());
    list.mut_items().pop_back();
    return last;
}

// What every value answers, whatever its kind, and what needs the fiber.
LirnValue Fiber::any_value_method(MethodId id, const LirnNode* node, const LirnValue& receiver,
                                        std::span<LirnValue> args, const EnvPtr& env) {
    const LirnNode* receiver_node = node->as.method_call.object;
    switch (id) {
        case MethodId::Run: {
            const bool plain_name = receiver_node && receiver_node->type == NODE_IDENT;
            // For a plain name the identifier itself names the agent, not the variable's value;
            // any other receiver expression is turned into text and that text is the name.
            std::string agent_name = plain_name ? std::string(receiver_node->as.ident.name) : to_string(receiver);
            const AgentDef* agent = find_agent(agent_name);
            if (!agent) {
                if (runtime_->strict) runtime_error("Agent not found: " + agent_name, node->line);
                log(LirnLogLevel::Warn, "Agent not found: " + agent_name);
                return LirnValue();
            }
            // Without an argument the agent gets the flow's own input, looked up through the
            // calling scope.
            LirnValue input = args.empty() ? env->get("flow.input") : std::move(args[0]);
            return invoke_agent(*agent, input, env);
        }
        case MethodId::IsEmpty:
            // Lists and strings are answered by their catalogue entries before this point, so null
            // and an empty dict are the values that give true here.
            if (receiver.is_null()) return LirnValue::make_bool(true);
            return LirnValue::make_bool(receiver.kind() == LirnValue::Kind::Dict && receiver.entries().empty());
        case MethodId::Length:
        case MethodId::Size: return LirnValue::make_number(0);
        case MethodId::Upper: return LirnValue::make_string(ascii_upper(to_string(receiver)));
        case MethodId::Lower: return LirnValue::make_string(ascii_lower(to_string(receiver)));
        case MethodId::Current: return LirnValue::make_string("session-default");
        case MethodId::New: return LirnValue::make_string(new_session());
        default: break;
    }
    // This also catches a known method on the wrong kind, such as abs on a string. Outside strict
    // runs the call quietly gives null.
    if (runtime_->strict) {
        const char* name = node->as.method_call.name ? node->as.method_call.name : "";
        runtime_error("unknown method '" + std::string(name) + "' on " + type_name(receiver), node->line);
    }
    return LirnValue();
}

}  // namespace lirn
