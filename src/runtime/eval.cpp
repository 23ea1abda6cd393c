// Statement execution and expression evaluation.
#include <cmath>

#include "frontend/source_tree.h"
#include "frontend/resolver.h"
#include "runtime/interpreter.h"
#include "runtime/stack_guard.h"

namespace lirn {

namespace {

// Longest string `*` may build (256 MiB).
constexpr size_t kMaxRepeatBytes = size_t{1} << 28;

// Names that evaluate to null without error when nothing binds them.
bool is_tolerated_name(std::string_view name) {
    static const char* const builtins[] = {"null", "true", "false", "print", "typeof",
                                           "shell", "python", "sql", "flow", "_"};
    for (const char* builtin : builtins) {
        if (name == builtin) return true;
    }
    return name.find('.') != std::string_view::npos;
}

bool is_ident(const LirnNode* node) { return node && node->type == NODE_IDENT; }

// The role of an identifier's name, as the pass after parsing stored it or worked out now.
LirnNameRole role_of(const LirnNode* ident) {
    if (ident->as.ident.role != NAME_UNRESOLVED) return static_cast<LirnNameRole>(ident->as.ident.role);
    return name_role(ident->as.ident.name ? ident->as.ident.name : "");
}

// A name eval_ident does not read itself: `__input__`, `__result__`, a name nothing binds.
// Kept out of line: inlined, its error paths would give eval_ident a large frame.
[[gnu::noinline]] LirnValue read_other_name(Interpreter& interpreter, const LirnNode* node, const EnvPtr& env) {
    const Symbol symbol = ident_symbol(node);
    std::string_view name = symbol.name;
    switch (role_of(node)) {
        case NAME_INPUT: return env->get("__input__");
        case NAME_RESULT: return env->result.peek();
        default: break;
    }
    const LirnValue* found = env->lookup(symbol);
    if (found) return *found;
    if (is_tolerated_name(name) || interpreter.find_agent(name)) return LirnValue();
    interpreter.runtime_error("undefined variable '" + std::string(name) + "'", node->line);
}

// A string node's text by its length, so NUL bytes in a literal are kept.
std::string string_text(const LirnNode* node) {
    return node->as.string.text ? std::string(node->as.string.text, node->as.string.length) : std::string();
}

}  // namespace

namespace {

// `left + right`, written into `left`: a string on either side joins the two as text (a string
// on the left is appended to in place); anything else adds as numbers.
void add_into(LirnValue& left, const LirnValue& right) {
    if (left.is_string()) {
        append_display(left.mut_s(), right);
    } else if (right.is_string()) {
        std::string text = to_string(left);
        text += right.s();
        left = LirnValue::make_string(std::move(text));
    } else {
        left.set_number(left.number() + right.number());
    }
}

// The operators whose result on two numbers is plain arithmetic or an ordering.
bool is_arithmetic(int32_t op) {
    switch (op) {
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_LT:
        case OP_GT:
        case OP_LE:
        case OP_GE: return true;
        default: return false;
    }
}

LirnValue arithmetic(int32_t op, double a, double b) {
    switch (op) {
        case OP_ADD: return LirnValue::make_number(a + b);
        case OP_SUB: return LirnValue::make_number(a - b);
        case OP_MUL: return LirnValue::make_number(a * b);
        case OP_LT: return LirnValue::make_bool(a < b);
        case OP_GT: return LirnValue::make_bool(a > b);
        case OP_LE: return LirnValue::make_bool(a <= b);
        default: return LirnValue::make_bool(a >= b);
    }
}

// The number an operand holds when it is read without evaluating anything: a number
// literal, or a bound plain name (`bound`) holding a number.
bool operand_number(const LirnNode* operand, const LirnValue* bound, double& number) {
    if (operand && operand->type == NODE_NUMBER) {
        number = operand->as.number.number;
        return true;
    }
    if (!bound || bound->kind() != LirnValue::Kind::Number) return false;
    number = bound->number();
    return true;
}

LirnValue string_times(const std::string& text, double count) {
    int32_t times = saturating_cast<int32_t>(std::trunc(count));
    if (times < 1 || text.empty()) return LirnValue::make_string("");
    // A repetition the process could never hold is refused rather than attempted.
    if (text.size() * static_cast<size_t>(times) > kMaxRepeatBytes) {
        throw RaiseSignal{"MemoryError: string repetition too large"};
    }
    std::string out;
    out.reserve(text.size() * static_cast<size_t>(times));
    for (int32_t i = 0; i < times; ++i) out += text;
    return LirnValue::make_string(std::move(out));
}

// Index of a string or list position, negative counting from the end; -1 when out of range.
long long element_index(double number, size_t size) {
    long long index = saturating_cast<int32_t>(std::trunc(number));
    if (index < 0) index += static_cast<long long>(size);
    if (index < 0 || index >= static_cast<long long>(size)) return -1;
    return index;
}

}  // namespace

// The kinds programs evaluate most go straight from this small switch, which keeps almost
// nothing on the stack; the rest go through eval_other, whose cases (a try, the statement
// fallback) need a larger frame.
LirnValue Interpreter::eval(const LirnNode* node, const EnvPtr& env) {
    if (!node) return LirnValue();
    StackGuard::check();
    switch (node->type) {
        case NODE_IDENT: return eval_ident(node, env);
        case NODE_NUMBER: return LirnValue::make_number(node->as.number.number);
        case NODE_BINARY: return eval_binary(node, env);
        case NODE_CALL: return eval_call(node, env);
        case NODE_METHOD_CALL: return eval_method(node, env);
        case NODE_INDEX: return eval_index(node, env);
        case NODE_ATTR: return eval_attr(node, env);
        default: return eval_other(node, env);
    }
}

LirnValue Interpreter::eval_other(const LirnNode* node, const EnvPtr& env) {
    switch (node->type) {
        case NODE_STRING: return LirnValue::make_string(string_text(node));
        case NODE_BOOL: return LirnValue::make_bool(node->as.boolean.value != 0);
        case NODE_NULL: return LirnValue();
        case NODE_FSTRING: return eval_fstring(node, env);
        case NODE_LIST: {
            LirnValue list = LirnValue::make_list();
            const LirnNodeList& items = node->as.list.items;
            list.mut_items().reserve(static_cast<size_t>(items.count));
            for (int32_t i = 0; i < items.count; ++i) list.mut_items().push_back(eval(items.items[i], env));
            return list;
        }
        case NODE_DICT: {
            LirnValue dict = LirnValue::make_dict();
            const LirnNodeList& pairs = node->as.dict.pairs;
            for (int32_t i = 0; i < pairs.count; ++i) {
                const LirnNode* pair = pairs.items[i];
                LirnValue value = eval(pair->as.pair.value, env);
                dict.mut_entries().insert_or_assign(pair->as.pair.key ? pair->as.pair.key : "", std::move(value));
            }
            return dict;
        }
        case NODE_TYPEOF: return LirnValue::make_string(type_name(eval(node->as.typeof_expr.expr, env)));
        case NODE_UNARY: return eval_unary(node, env);
        case NODE_OPTIONAL:
            try {
                return eval(node->as.optional.expr, env);
            } catch (...) {
                // Anything at all (a raise, a run-time error, an interruption) reads as null here.
                returning_ = false;
                return LirnValue();
            }
        case NODE_RETURN: return eval(node->as.ret.value, env);
        case NODE_TASK_CALL: return eval_task_call(node, env);
        case NODE_PIPELINE: return eval_pipeline(node, env);
        case NODE_FUNC:
        case NODE_LAMBDA: return define_function(node, env, false);
        default: {
            LirnValue value = exec_stmt(node, env);
            // A `return` met below an expression cannot stop a body runner: it leaves as a signal.
            if (returning_) {
                returning_ = false;
                throw ReturnSignal{std::move(value)};
            }
            return value;
        }
    }
}

LirnValue Interpreter::exec_stmt(const LirnNode* node, const EnvPtr& env) { return exec_stmt(node, env, true); }

LirnValue Interpreter::exec_stmt(const LirnNode* node, const EnvPtr& env, bool want) {
    if (!node) return LirnValue();
    switch (node->type) {
        case NODE_ASSIGN: return exec_assign(node, env, want);
        case NODE_INDEX_ASSIGN: return exec_index_assign(node, env);
        case NODE_ATTR_ASSIGN: return exec_attr_assign(node, env);
        case NODE_IF: return exec_if(node, env, want);
        case NODE_WHILE: return exec_while(node, env, want);
        case NODE_FOR: return exec_for(node, env, want);
        case NODE_MATCH: return exec_match(node, env, want);
        case NODE_TRY: return exec_try(node, env, want);
        case NODE_RAISE: throw RaiseSignal{to_string(eval(node->as.raise.value, env))};
        case NODE_RETURN: {
            LirnValue value = eval(node->as.ret.value, env);
            returning_ = true;
            return value;
        }
        case NODE_EXPR_STMT: {
            const LirnNode* expr = node->as.expr_stmt.expr;
            if (!want && expr && expr->type == NODE_METHOD_CALL) return eval_method(expr, env, false);
            return eval(expr, env);
        }
        case NODE_INTEROP: return exec_interop(node, env);
        case NODE_RUN: return exec_run(node, env);
        case NODE_PARALLEL: return exec_parallel(node->as.block.body, env, false, LirnValue());
        case NODE_SPAWN: return exec_spawn(node, env);
        case NODE_FUNC:
        case NODE_LAMBDA: return define_function(node, env, true);
        default: return eval(node, env);
    }
}

LirnValue Interpreter::exec_body(const LirnNodeList& body, const EnvPtr& env) { return exec_body(body, env, true); }

// Only the last statement's value can become the body's value; the others are
// run without asking for one, which lets `list.append(x)` skip copying the list.
LirnValue Interpreter::exec_body(const LirnNodeList& body, const EnvPtr& env, bool want) {
    LirnValue last;
    for (int32_t i = 0; i < body.count; ++i) {
        last = exec_stmt(body.items[i], env, want && i + 1 == body.count);
        if (returning_) break;
    }
    return last;
}

// `x = x + t` updates x's binding in place (a string is appended to, a number added to), as
// long as evaluating t cannot touch x; every other assignment evaluates and stores a new value.
LirnValue Interpreter::exec_assign(const LirnNode* node, const EnvPtr& env, bool want) {
    const Symbol symbol = tree_symbol(node->as.assign.name, node->as.assign.hash, node->as.assign.length,
                                      node->as.assign.symbol);
    const LirnNode* value_node = node->as.assign.value;
    if (node->as.assign.hash ? node->as.assign.adds_in_place : adds_in_place(node)) {
        if (LirnValue* bound = plain_binding(value_node->as.binary.left, env)) {
            const LirnNode* term = value_node->as.binary.right;
            double number = 0;
            if (bound->kind() == LirnValue::Kind::Number && operand_number(term, plain_binding(term, env), number)) {
                bound->set_number(bound->number() + number);
            } else {
                add_into(*bound, eval(term, env));
            }
            return want ? *bound : LirnValue();
        }
    }
    LirnValue value = eval(value_node, env);
    if (!want) {
        env->assign(symbol, std::move(value));
        return LirnValue();
    }
    env->assign(symbol, value);
    return value;
}

LirnValue* Interpreter::plain_binding(const LirnNode* node, const EnvPtr& env) {
    if (!is_ident(node) || role_of(node) != NAME_PLAIN) return nullptr;
    return env->lookup(ident_symbol(node));
}

// The common case, a plain name bound somewhere, is kept apart from the rest so that it
// needs almost no stack frame.
LirnValue Interpreter::eval_ident(const LirnNode* node, const EnvPtr& env) {
    if (node->as.ident.role == NAME_PLAIN) {
        if (const LirnValue* found = env->lookup(ident_symbol(node))) return *found;
    }
    return read_other_name(*this, node, env);
}

// Lexes and parses `text` as one expression in a private arena and evaluates it;
// `parsed` tells whether there was an expression to evaluate.
LirnValue Interpreter::parse_and_eval(const std::string& text, const char* file_name, size_t arena_size,
                                      const EnvPtr& env, bool& parsed) {
    struct ArenaOwner {
        Interpreter& self;
        LirnArena* arena;
        uint64_t functions_before;
        ~ArenaOwner() {
            // A function defined inside the expression keeps pointing at its nodes: keep them alive.
            if (self.functions_made_ != functions_before) {
                self.kept_arenas_.push_back(arena);
            } else {
                lirn_arena_free(arena);
            }
        }
    } owner{*this, lirn_arena_new(arena_size), functions_made_};
    SourceTree tree = read_source(text, file_name, owner.arena, SourceUnit::Expression);
    parsed = tree.whole_expression();
    return parsed ? eval(tree.root, env) : LirnValue();
}

LirnValue Interpreter::eval_fstring(const LirnNode* node, const EnvPtr& env) {
    if (!node->as.string.cut) return eval_fstring_text(node, env);
    std::string out;
    for (int32_t i = 0; i < node->as.string.part_count; ++i) {
        const LirnFStringPart& part = node->as.string.parts[i];
        if (part.text) {
            out.append(part.text, part.length);
        } else {
            append_display(out, eval(part.expr, env));
        }
    }
    return LirnValue::make_string(std::move(out));
}

// An f-string the pass after parsing did not cut (nested too deep): its holes are parsed here.
LirnValue Interpreter::eval_fstring_text(const LirnNode* node, const EnvPtr& env) {
    std::string out;
    for (const FStringPiece& piece : split_fstring(string_text(node))) {
        if (!piece.hole) {
            out += piece.text;
            continue;
        }
        bool parsed = false;
        append_display(out, piece.blank ? LirnValue() : parse_and_eval(piece.text, "<fstring>", 4096, env, parsed));
    }
    return LirnValue::make_string(std::move(out));
}

LirnValue Interpreter::eval_binary(const LirnNode* node, const EnvPtr& env) {
    const LirnNode* left_node = node->as.binary.left;
    const LirnNode* right_node = node->as.binary.right;
    // Reading a literal or a bound name has no effects, so when both operands are numbers
    // read that way, neither is evaluated or copied.
    double a = 0, b = 0;
    if (is_arithmetic(node->as.binary.op) && operand_number(left_node, plain_binding(left_node, env), a) &&
        operand_number(right_node, plain_binding(right_node, env), b)) {
        return arithmetic(node->as.binary.op, a, b);
    }
    // Both operands are always evaluated, left first: `and` and `or` do not short-circuit.
    LirnValue left = eval(node->as.binary.left, env);
    LirnValue right = eval(node->as.binary.right, env);
    using Kind = LirnValue::Kind;
    switch (node->as.binary.op) {
        case OP_ADD:
            add_into(left, right);
            return left;
        case OP_SUB: return LirnValue::make_number(left.number() - right.number());
        case OP_MUL:
            if (left.kind() == Kind::Number && right.kind() == Kind::Number) {
                return LirnValue::make_number(left.number() * right.number());
            }
            if (left.kind() == Kind::Number && right.kind() == Kind::String) return string_times(right.s(), left.number());
            if (left.kind() == Kind::String && right.kind() == Kind::Number) return string_times(left.s(), right.number());
            return LirnValue::make_number(0);
        case OP_DIV:
            if (right.number() == 0) throw RaiseSignal{"DivisionByZero"};
            return LirnValue::make_number(left.number() / right.number());
        case OP_MOD: return LirnValue::make_number(std::fmod(left.number(), right.number()));
        case OP_POW: return LirnValue::make_number(std::pow(left.number(), right.number()));
        case OP_EQ: return LirnValue::make_bool(values_equal(left, right));
        case OP_NE: return LirnValue::make_bool(!values_equal(left, right));
        case OP_LT: return LirnValue::make_bool(left.number() < right.number());
        case OP_GT: return LirnValue::make_bool(left.number() > right.number());
        case OP_LE: return LirnValue::make_bool(left.number() <= right.number());
        case OP_GE: return LirnValue::make_bool(left.number() >= right.number());
        case OP_AND: return LirnValue::make_bool(left.is_truthy() && right.is_truthy());
        case OP_OR: return LirnValue::make_bool(left.is_truthy() || right.is_truthy());
        default: return LirnValue();
    }
}

LirnValue Interpreter::eval_unary(const LirnNode* node, const EnvPtr& env) {
    LirnValue operand = eval(node->as.unary.operand, env);
    if (node->as.unary.op == OP_NOT) return LirnValue::make_bool(!operand.is_truthy());
    return LirnValue::make_number(-operand.number());
}

static LirnValue index_into(const LirnValue& target, const LirnValue& index) {
    switch (target.kind()) {
        case LirnValue::Kind::String: {
            long long at = element_index(index.number(), target.s().size());
            return at < 0 ? LirnValue() : LirnValue::make_string(std::string(1, target.s()[static_cast<size_t>(at)]));
        }
        case LirnValue::Kind::List: {
            long long at = element_index(index.number(), target.items().size());
            return at < 0 ? LirnValue() : target.items()[static_cast<size_t>(at)];
        }
        case LirnValue::Kind::Dict: {
            auto it = target.entries().find(to_string(index));
            return it == target.entries().end() ? LirnValue() : it->second;
        }
        default: return LirnValue();
    }
}

LirnValue Interpreter::eval_index(const LirnNode* node, const EnvPtr& env) {
    // Reading an element of a variable needs no copy of the whole container,
    // as long as evaluating the index cannot change that variable.
    if (index_is_pure(node)) {
        if (const LirnValue* bound = plain_binding(node->as.index.target, env)) {
            LirnValue index = eval(node->as.index.index, env);
            return index_into(*bound, index);
        }
    }
    LirnValue target = eval(node->as.index.target, env);
    LirnValue index = eval(node->as.index.index, env);
    return index_into(target, index);
}

LirnValue Interpreter::eval_attr(const LirnNode* node, const EnvPtr& env) {
    const LirnNode* object = node->as.attr.object;
    const std::string name = node->as.attr.name ? node->as.attr.name : "";
    if (name == "output") {
        // T.output inside an agent that has a task T.
        if (is_ident(object) && current_agent_ && current_agent_->find_task(object->as.ident.name)) {
            return require_task_output(current_agent_->name, object->as.ident.name);
        }
        // Agent.T.output.
        if (object && object->type == NODE_ATTR && is_ident(object->as.attr.object)) {
            const AgentDef* agent = find_agent(object->as.attr.object->as.ident.name);
            if (agent && agent->find_task(object->as.attr.name ? object->as.attr.name : "")) {
                return require_task_output(agent->name, object->as.attr.name);
            }
        }
    }
    if (is_ident(object)) {
        const AgentDef* agent = find_agent(object->as.ident.name);
        if (agent && agent->find_task(name)) return require_task_output(agent->name, name);
    }
    LirnValue value = eval(object, env);
    if (is_ident(object)) {
        std::string qualified = std::string(object->as.ident.name) + "." + name;
        auto cached = task_cache_.find(qualified);
        if (cached != task_cache_.end()) return cached->second;
        const LirnValue* bound = env->lookup(qualified);
        if (bound && !bound->is_null()) return *bound;
    }
    if (name == "__result__") {
        const LirnValue* bound = env->lookup("__result__");
        if (bound && !bound->is_null()) return *bound;
    }
    if (value.kind() == LirnValue::Kind::Dict) {
        auto it = value.entries().find(name);
        return it == value.entries().end() ? LirnValue() : std::move(it->second);
    }
    return LirnValue();
}

LirnValue Interpreter::exec_index_assign(const LirnNode* node, const EnvPtr& env) {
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
    LirnValue* bound = env->lookup(ident_symbol(root));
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

LirnValue Interpreter::exec_attr_assign(const LirnNode* node, const EnvPtr& env) {
    LirnValue value = eval(node->as.attr_assign.value, env);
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

LirnValue Interpreter::exec_if(const LirnNode* node, const EnvPtr& env, bool want) {
    if (eval(node->as.if_stmt.cond, env).is_truthy()) return exec_body(node->as.if_stmt.then_body, env, want);
    if (node->as.if_stmt.else_body.count > 0) return exec_body(node->as.if_stmt.else_body, env, want);
    return LirnValue();
}

LirnValue Interpreter::exec_while(const LirnNode* node, const EnvPtr& env, bool want) {
    LirnValue last;
    // Deadlines and cancellation are polled at back-edges and calls: a run without either
    // is bounded by the size of its tree.
    for (;;) {
        control_->poll();
        if (!eval(node->as.while_stmt.cond, env).is_truthy()) break;
        last = exec_body(node->as.while_stmt.body, env, want);
        if (returning_) break;
    }
    return last;
}

LirnValue Interpreter::exec_for(const LirnNode* node, const EnvPtr& env, bool want) {
    LirnValue iterable = eval(node->as.for_stmt.iterable, env);
    LirnValue last;
    if (iterable.kind() != LirnValue::Kind::List) return last;
    const Symbol var = tree_symbol(node->as.for_stmt.var, node->as.for_stmt.hash, node->as.for_stmt.length,
                                   node->as.for_stmt.symbol);
    for (const LirnValue& item : iterable.items()) {
        control_->poll();
        env->set(var, item);
        last = exec_body(node->as.for_stmt.body, env, want);
        if (returning_) break;
    }
    return last;
}

LirnValue Interpreter::exec_match(const LirnNode* node, const EnvPtr& env, bool want) {
    std::string subject = to_string(eval(node->as.match.subject, env));
    const LirnNodeList& arms = node->as.match.arms;
    for (int32_t i = 0; i < arms.count; ++i) {
        const LirnNode* arm = arms.items[i];
        const LirnNode* pattern = arm->as.arm.pattern;
        bool wildcard = is_ident(pattern) && std::string_view(pattern->as.ident.name) == "_";
        if (!wildcard && to_string(eval(pattern, env)) != subject) continue;
        auto scope = std::make_shared<Env>(env);
        const LirnNode* body = arm->as.arm.body;
        if (!body) return LirnValue();
        if (body->type == NODE_BLOCK) return exec_body(body->as.block.body, scope, want);
        if (body->type == NODE_RETURN) return exec_stmt(body, scope);
        return eval(body, scope);
    }
    return LirnValue();
}

LirnValue Interpreter::exec_try(const LirnNode* node, const EnvPtr& env, bool want) {
    try {
        return exec_body(node->as.try_stmt.body, std::make_shared<Env>(env), want);
    } catch (const RaiseSignal& raised) {
        returning_ = false;
        auto scope = std::make_shared<Env>(env);
        scope->set(node->as.try_stmt.catch_var ? node->as.try_stmt.catch_var : "",
                   LirnValue::make_string(raised.message));
        return exec_body(node->as.try_stmt.catch_body, scope, want);
    }
}

}  // namespace lirn
