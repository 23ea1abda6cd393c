// Statement execution: assignments, conditionals, loops, match, try, raise and return, and the
// statements whose work other parts of the runtime do.
#include "frontend/resolver.h"
#include "runtime/fiber_host.h"
#include "runtime/runners.h"

namespace lirn {

using Runners = Fiber::Runners;

LirnValue Runners::return_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    LirnValue value = self.eval(node->as.ret.value, env);
    self.returning_ = true;
    return value;
}

// `x = x + t` updates x's binding in place (a string is appended to, a number added to), as
// long as evaluating t cannot touch x; every other assignment evaluates and stores a new value.
// A number t that is a literal or a name (the sum is simple) is added without making a value.
LirnValue Runners::assign(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    const auto& as = node->as.assign;
    const LirnNode* value_node = as.value;
    if (as.hash ? as.adds_in_place : adds_in_place(node)) {
        if (LirnValue* bound = plain_binding(value_node->as.binary.left, env)) {
            const LirnNode* term = value_node->as.binary.right;
            double number = 0;
            if (bound->is_number() && value_node->as.binary.simple && simple_number(term, env, number)) {
                bound->set_number(bound->number() + number);
            } else {
                add_into(*bound, self.eval(term, env));
            }
            return want ? *bound : LirnValue();
        }
    }
    LirnValue value = self.eval(value_node, env);
    // The binding found where the pass after parsing placed it is the nearest one.
    if (LirnValue* placed = placed_binding(as.place, as.symbol, *env)) {
        *placed = want ? value : std::move(value);
        return want ? value : LirnValue();
    }
    const Symbol symbol = tree_symbol(as.name, as.hash, as.length, as.symbol);
    if (!want) {
        env->assign(symbol, std::move(value));
        return LirnValue();
    }
    env->assign(symbol, value);
    return value;
}

LirnValue Runners::index_assign(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.exec_index_assign(node, env);
}

LirnValue Fiber::exec_index_assign(const LirnNode* node, const EnvPtr& env) {
    LirnValue value = eval(node->as.index_assign.value, env);
    // Keys are evaluated from the outermost index inwards, then put in source order.
    std::vector<LirnValue> keys;
    keys.push_back(eval(node->as.index_assign.index, env));
    const LirnNode* root = node->as.index_assign.target;
    while (root && root->type == NODE_INDEX) {
        keys.push_back(eval(root->as.index.index, env));
        root = root->as.index.target;
    }
    std::reverse(keys.begin(), keys.end());
    if (!is_ident(root)) {
        log(LirnLogLevel::Warn, "index assign: root must be a variable");
        return LirnValue();
    }
    const char* name = root->as.ident.name;
    LirnValue* bound = bound_name(root, *env);
    if (bound) {
        // Updating the binding in place is what assigning back a modified copy amounts to.
        if (bound->is_null()) bound->set_kind(LirnValue::Kind::Dict);
        deep_set(*bound, keys, 0, value);
    } else {
        LirnValue target = LirnValue::make_dict();
        deep_set(target, keys, 0, value);
        env->assign(name, std::move(target));
    }
    return value;
}

LirnValue Runners::attr_assign(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    LirnValue value = self.eval(node->as.attr_assign.value, env);
    const LirnNode* object = node->as.attr_assign.object;
    if (!is_ident(object)) return LirnValue();
    const char* name = object->as.ident.name;
    LirnValue target = env->get(name);
    if (target.is_null()) target = LirnValue::make_dict();
    if (target.kind() != LirnValue::Kind::Dict) return LirnValue();
    target.mut_entries().insert_or_assign(node->as.attr_assign.name ? node->as.attr_assign.name : "", value);
    env->assign(name, std::move(target));
    return value;
}

// A comparison of literals and bound names holding numbers is worked out without making a value.
bool Runners::holds_true(Self& self, const LirnNode* cond, const EnvPtr& env) {
    double a = 0, b = 0;
    if (cond && cond->exec == EXEC_BINARY_SIMPLE && simple_number(cond->as.binary.left, env, a) &&
        simple_number(cond->as.binary.right, env, b)) {
        switch (cond->as.binary.op) {
            case OP_LT: return a < b;
            case OP_GT: return a > b;
            case OP_LE: return a <= b;
            case OP_GE: return a >= b;
            default: break;
        }
    }
    return self.eval(cond, env).is_truthy();
}

LirnValue Runners::if_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    const auto& as = node->as.if_stmt;
    if (holds_true(self, as.cond, env)) return self.exec_body(as.then_body, env, want);
    if (as.else_body.count > 0) return self.exec_body(as.else_body, env, want);
    return LirnValue();
}

// Deadlines and cancellation are polled at back-edges and calls: a run without either is
// bounded by the size of its tree.
LirnValue Runners::while_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    const auto& as = node->as.while_stmt;
    LirnValue last;
    for (;;) {
        self.control_->poll();
        if (!holds_true(self, as.cond, env)) break;
        last = self.exec_body(as.body, env, want);
        if (self.returning_) break;
    }
    return last;
}

LirnValue Runners::for_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    const auto& as = node->as.for_stmt;
    LirnValue iterable = self.eval(as.iterable, env);
    LirnValue last;
    if (iterable.kind() != LirnValue::Kind::List) return last;
    const Symbol var = tree_symbol(as.var, as.hash, as.length, as.symbol);
    for (const LirnValue& item : iterable.items()) {
        self.control_->poll();
        env->set(var, item);
        last = self.exec_body(as.body, env, want);
        if (self.returning_) break;
    }
    return last;
}

LirnValue Runners::match(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    return self.exec_match(node, env, want);
}

LirnValue Fiber::exec_match(const LirnNode* node, const EnvPtr& env, bool want) {
    std::string subject = to_string(eval(node->as.match.subject, env));
    const LirnNodeList& arms = node->as.match.arms;
    for (int32_t i = 0; i < arms.count; ++i) {
        const LirnNode* arm = arms.items[i];
        const LirnNode* pattern = arm->as.arm.pattern;
        bool wildcard = is_ident(pattern) && std::string_view(pattern->as.ident.name) == "_";
        if (!wildcard && to_string(eval(pattern, env)) != subject) continue;
        EnvPtr scope = Env::make(env, arm->as.arm.shape);
        const LirnNode* body = arm->as.arm.body;
        if (!body) return LirnValue();
        if (body->type == NODE_BLOCK) return exec_body(body->as.block.body, scope, want);
        if (body->type == NODE_RETURN) return exec_stmt(body, scope);
        return eval(body, scope);
    }
    return LirnValue();
}

LirnValue Runners::try_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    return self.exec_try(node, env, want);
}

LirnValue Fiber::exec_try(const LirnNode* node, const EnvPtr& env, bool want) {
    try {
        return exec_body(node->as.try_stmt.body, Env::make(env, node->as.try_stmt.body_shape), want);
    } catch (const RaiseSignal& raised) {
        returning_ = false;
        EnvPtr scope = Env::make(env, node->as.try_stmt.catch_shape);
        scope->set(node->as.try_stmt.catch_var ? node->as.try_stmt.catch_var : "",
                   LirnValue::make_string(raised.message));
        return exec_body(node->as.try_stmt.catch_body, scope, want);
    }
}

LirnValue Runners::raise(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    throw RaiseSignal{to_string(self.eval(node->as.raise.value, env))};
}

LirnValue Runners::expression_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    const LirnNode* expr = node->as.expr_stmt.expr;
    if (!want && expr && expr->type == NODE_METHOD_CALL) return self.eval_method(expr, env, false);
    return self.eval(expr, env);
}

// The nodes whose work belongs to the layers above: the fiber's host runs them.
LirnValue Runners::task_call(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.eval_task_call(node, env);
}

LirnValue Runners::pipeline(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.host().pipeline(node, env);
}

LirnValue Runners::interop(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.host().interop(node, env);
}

LirnValue Runners::run(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.host().run_statement(node, env);
}

LirnValue Runners::parallel(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.host().parallel(node->as.block.body, env);
}

LirnValue Runners::spawn(Self& self, const LirnNode* node, const EnvPtr& env, bool) { return self.host().spawn(node, env); }

}  // namespace lirn
