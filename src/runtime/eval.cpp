// Expression evaluation, and the two tables of runners every node is run through.
#include <cmath>

#include "frontend/resolver.h"
#include "frontend/source_tree.h"
#include "runtime/fiber_host.h"
#include "runtime/runners.h"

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
    // Any dotted name passes too, so an unbound `a.b` reads as null instead of stopping the run.
    return name.find('.') != std::string_view::npos;
}

// The role of an identifier's name, as the pass after parsing stored it or worked out now.
LirnNameRole role_of(const LirnNode* ident) {
    // A stored role wins. Otherwise the role is derived from the text on each call, with a null
    // name treated as empty.
    if (ident->as.ident.role != NAME_UNRESOLVED) return static_cast<LirnNameRole>(ident->as.ident.role);
    return name_role(ident->as.ident.name ? ident->as.ident.name : "");
}

// A name Runners::name does not read itself: `__input__`, `__result__`, a name nothing binds.
// Kept out of line: inlined, its error paths would give the runner a large frame.
[[gnu::noinline]] LirnValue read_other_name(Fiber& fiber, const LirnNode* node, const EnvPtr& env) {
    const Symbol symbol = ident_symbol(node);
    std::string_view name = symbol.name;
    switch (role_of(node)) {
        case NAME_INPUT: return env->get("__input__");
        case NAME_RESULT: return env->result.peek();
        default: break;
    }
    const LirnValue* found = env->lookup(symbol);
    if (found) return *found;
    if (is_tolerated_name(name) || fiber.find_agent(name)) return LirnValue();
    fiber.runtime_error("undefined variable '" + std::string(name) + "'", node->line);
}

// A string node's text by its length, so NUL bytes in a literal are kept.
std::string string_text(const LirnNode* node) {
    return node->as.string.text ? std::string(node->as.string.text, node->as.string.length) : std::string();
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

// Repeats text by the whole part of count: "ab" with 2.9 truncates to 2 and gives "abab". A count
// below 1, such as 0.9 or -3, gives the empty string.
LirnValue string_times(const std::string& text, double count) {
    int32_t times = saturating_cast<int32_t>(std::trunc(count));
    if (times < 1 || text.empty()) return LirnValue::make_string("");
    // A repetition the process could never hold is refused rather than attempted.
    if (text.size() * static_cast<size_t>(times) > kMaxRepeatBytes) {
        // The limit itself is allowed: one byte repeated 268435456 times passes, and one
        // repetition more raises. As a RaiseSignal it can be handled by the program's own try.
        throw RaiseSignal{"MemoryError: string repetition too large"};
    }
    std::string out;
    out.reserve(text.size() * static_cast<size_t>(times));
    for (int32_t i = 0; i < times; ++i) out += text;
    return LirnValue::make_string(std::move(out));
}

// Index of a string or list position, negative counting from the end; -1 when out of range.
long long element_index(double number, size_t size) {
    // Truncation goes toward zero, so -1.5 becomes -1, and with size 3 that is position 2. An
    // index of -4 with size 3 is still -1 after the size is added, so it is out of range.
    // Saturating first keeps a huge number from overflowing the conversion.
    long long index = saturating_cast<int32_t>(std::trunc(number));
    if (index < 0) index += static_cast<long long>(size);
    if (index < 0 || index >= static_cast<long long>(size)) return -1;
    return index;
}

}  // namespace

// `left + right`, written into `left`.
void add_into(LirnValue& left, const LirnValue& right) {
    // The left side is tested first, so two strings take the in-place append and avoid building a
    // new string.
    if (left.is_string()) {
        append_display(left.mut_s(), right);
    } else if (right.is_string()) {
        // The left side is turned into text before appending, because the result must keep source
        // order: a number on the left stays in front of the string.
        std::string text = to_string(left);
        text += right.s();
        left = LirnValue::make_string(std::move(text));
    } else {
        left.set_number(left.number() + right.number());
    }
}

LirnValue* bound_name_elsewhere(const LirnNode* ident, Env& env) {
    if (LirnValue* placed = placed_binding(ident->as.ident.place, ident->as.ident.symbol, env)) return placed;
    return env.lookup(ident_symbol(ident));
}

LirnValue* plain_binding(const LirnNode* node, const EnvPtr& env) {
    if (!is_ident(node) || role_of(node) != NAME_PLAIN) return nullptr;
    return bound_name(node, *env);
}

namespace {

// `left op right` once both operands are evaluated, `left` taken as the result's scratch.
LirnValue binary_value(int32_t op, LirnValue left, const LirnValue& right) {
    using Kind = LirnValue::Kind;
    switch (op) {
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

LirnValue index_into(const LirnValue& target, const LirnValue& index) {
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

}  // namespace

using Runners = Fiber::Runners;

// A tree the pass after parsing has not seen: each node's code is worked out as it runs.
LirnValue Runners::value_unset(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    return value_runners_[exec_code(node)](self, node, env, want);
}

LirnValue Runners::statement_unset(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    return statement_runners_[exec_code(node)](self, node, env, want);
}

// Declarations and other nodes that are never evaluated.
LirnValue Runners::none(Self&, const LirnNode*, const EnvPtr&, bool) { return LirnValue(); }

LirnValue Runners::name(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    if (node->as.ident.role == NAME_PLAIN) {
        if (const LirnValue* found = bound_name(node, *env)) return *found;
    }
    return read_other_name(self, node, env);
}

LirnValue Runners::number(Self&, const LirnNode* node, const EnvPtr&, bool) {
    return LirnValue::make_number(node->as.number.number);
}

LirnValue Runners::string(Self&, const LirnNode* node, const EnvPtr&, bool) {
    return LirnValue::make_string(string_text(node));
}

LirnValue Runners::boolean(Self&, const LirnNode* node, const EnvPtr&, bool) {
    return LirnValue::make_bool(node->as.boolean.value != 0);
}

LirnValue Runners::fstring(Self& self, const LirnNode* node, const EnvPtr& env, bool) { return self.eval_fstring(node, env); }

LirnValue Runners::list(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    LirnValue list = LirnValue::make_list();
    const LirnNodeList& items = node->as.list.items;
    LirnValue::ListItems& out = list.mut_items();
    out.reserve(static_cast<size_t>(items.count));
    for (int32_t i = 0; i < items.count; ++i) out.push_back(self.eval(items.items[i], env));
    return list;
}

LirnValue Runners::dict(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    LirnValue dict = LirnValue::make_dict();
    const LirnNodeList& pairs = node->as.dict.pairs;
    for (int32_t i = 0; i < pairs.count; ++i) {
        const LirnNode* pair = pairs.items[i];
        LirnValue value = self.eval(pair->as.pair.value, env);
        dict.mut_entries().insert_or_assign(pair->as.pair.key ? pair->as.pair.key : "", std::move(value));
    }
    return dict;
}

LirnValue Runners::type_of(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return LirnValue::make_string(type_name(self.eval(node->as.typeof_expr.expr, env)));
}

LirnValue Runners::unary(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    LirnValue operand = self.eval(node->as.unary.operand, env);
    if (node->as.unary.op == OP_NOT) return LirnValue::make_bool(!operand.is_truthy());
    return LirnValue::make_number(-operand.number());
}

// Both operands are always evaluated, left first: `and` and `or` do not short-circuit.
LirnValue Runners::binary(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    const int32_t op = node->as.binary.op;
    LirnValue left = self.eval(node->as.binary.left, env);
    LirnValue right = self.eval(node->as.binary.right, env);
    if (left.is_number() && right.is_number() && is_arithmetic(op)) return arithmetic(op, left.number(), right.number());
    return binary_value(op, std::move(left), right);
}

// Operands that are literals or plain names are read in place, since reading them has no
// effect; an unbound name leaves the work to `binary`, which reports it.
LirnValue Runners::binary_simple(Self& self, const LirnNode* node, const EnvPtr& env, bool want) {
    const int32_t op = node->as.binary.op;
    double a = 0, b = 0;
    if (is_arithmetic(op) && simple_number(node->as.binary.left, env, a) && simple_number(node->as.binary.right, env, b)) {
        return arithmetic(op, a, b);
    }
    LirnValue left_scratch, right_scratch;
    const LirnValue* left = read_simple(node->as.binary.left, env, left_scratch);
    const LirnValue* right = left ? read_simple(node->as.binary.right, env, right_scratch) : nullptr;
    if (!right) return binary(self, node, env, want);
    if (left->is_number() && right->is_number() && is_arithmetic(op)) return arithmetic(op, left->number(), right->number());
    return binary_value(op, *left, *right);
}

LirnValue Runners::optional(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    try {
        return self.eval(node->as.optional.expr, env);
    } catch (...) {
        // Anything at all (a raise, a run-time error, an interruption) reads as null here.
        self.returning_ = false;
        return LirnValue();
    }
}

// Reading an element of a variable needs no copy of the whole container, as long as
// evaluating the index cannot change that variable.
LirnValue Runners::index(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    if (index_is_pure(node)) {
        if (const LirnValue* bound = plain_binding(node->as.index.target, env)) {
            LirnValue at = self.eval(node->as.index.index, env);
            return index_into(*bound, at);
        }
    }
    LirnValue target = self.eval(node->as.index.target, env);
    LirnValue at = self.eval(node->as.index.index, env);
    return index_into(target, at);
}

LirnValue Runners::attr(Self& self, const LirnNode* node, const EnvPtr& env, bool) { return self.eval_attr(node, env); }

LirnValue Runners::return_value(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
    return self.eval(node->as.ret.value, env);
}

// Only the last statement's value can become the body's value; the others are run without
// asking for one, which lets `list.append(x)` skip copying the list.
LirnValue Fiber::exec_body(const LirnNodeList& body, const EnvPtr& env, bool want) {
    const int32_t last = body.count - 1;
    for (int32_t i = 0; i < last; ++i) {
        LirnValue value = exec_stmt(body.items[i], env, false);
        if (returning_) return value;
    }
    return last >= 0 ? exec_stmt(body.items[last], env, want) : LirnValue();
}

// Lexes and parses `text` as one expression in a private arena and evaluates it;
// `parsed` tells whether there was an expression to evaluate.
LirnValue Fiber::parse_and_eval(const std::string& text, const char* file_name, size_t arena_size,
                                      const EnvPtr& env, bool& parsed) {
    struct ArenaOwner {
        Fiber& self;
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

LirnValue Fiber::eval_fstring(const LirnNode* node, const EnvPtr& env) {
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
LirnValue Fiber::eval_fstring_text(const LirnNode* node, const EnvPtr& env) {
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

LirnValue Fiber::eval_attr(const LirnNode* node, const EnvPtr& env) {
    const LirnNode* object = node->as.attr.object;
    const std::string name = node->as.attr.name ? node->as.attr.name : "";
    if (std::optional<LirnValue> output = host_->task_output_named(object, name)) return std::move(*output);
    LirnValue value = eval(object, env);
    if (is_ident(object)) {
        std::string qualified = std::string(object->as.ident.name) + "." + name;
        if (const LirnValue* cached = host_->cached_task_output(qualified)) return *cached;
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

namespace {

using Table = std::array<Fiber::NodeRunner, EXEC_COUNT>;

struct RunnerTables {
    Table values;
    Table statements;
};

// An expression runs the same way for its value and as a statement.
template <Fiber::NodeRunner Run>
constexpr void expression(RunnerTables& tables, LirnExec code) {
    tables.values[code] = Run;
    tables.statements[code] = Run;
}

// A statement run for its value lets a `return` met inside out as a signal.
template <Fiber::NodeRunner Run>
constexpr void statement(RunnerTables& tables, LirnExec code) {
    tables.values[code] = Runners::statement_value<Run>;
    tables.statements[code] = Run;
}

constexpr RunnerTables runner_tables() {
    RunnerTables tables{};
    // A code left out would run as nothing; every code is named below.
    tables.values.fill(Runners::none);
    tables.statements.fill(Runners::none);
    tables.values[EXEC_UNSET] = Runners::value_unset;
    tables.statements[EXEC_UNSET] = Runners::statement_unset;
    expression<Runners::none>(tables, EXEC_NONE);
    expression<Runners::name>(tables, EXEC_NAME);
    expression<Runners::number>(tables, EXEC_NUMBER);
    expression<Runners::string>(tables, EXEC_STRING);
    expression<Runners::boolean>(tables, EXEC_BOOL);
    expression<Runners::none>(tables, EXEC_NULL);
    expression<Runners::fstring>(tables, EXEC_FSTRING);
    expression<Runners::list>(tables, EXEC_LIST);
    expression<Runners::dict>(tables, EXEC_DICT);
    expression<Runners::type_of>(tables, EXEC_TYPEOF);
    expression<Runners::unary>(tables, EXEC_UNARY);
    expression<Runners::binary>(tables, EXEC_BINARY);
    expression<Runners::binary_simple>(tables, EXEC_BINARY_SIMPLE);
    expression<Runners::optional>(tables, EXEC_OPTIONAL);
    expression<Runners::call>(tables, EXEC_CALL);
    expression<Runners::method_call>(tables, EXEC_METHOD_CALL);
    expression<Runners::index>(tables, EXEC_INDEX);
    expression<Runners::attr>(tables, EXEC_ATTR);
    expression<Runners::task_call>(tables, EXEC_TASK_CALL);
    expression<Runners::pipeline>(tables, EXEC_PIPELINE);
    // A function binds its name only as a statement; `return` ends its body only as one.
    tables.values[EXEC_FUNC] = Runners::function_value;
    tables.statements[EXEC_FUNC] = Runners::function_statement;
    tables.values[EXEC_RETURN] = Runners::return_value;
    tables.statements[EXEC_RETURN] = Runners::return_statement;
    statement<Runners::assign>(tables, EXEC_ASSIGN);
    statement<Runners::index_assign>(tables, EXEC_INDEX_ASSIGN);
    statement<Runners::attr_assign>(tables, EXEC_ATTR_ASSIGN);
    statement<Runners::if_statement>(tables, EXEC_IF);
    statement<Runners::while_statement>(tables, EXEC_WHILE);
    statement<Runners::for_statement>(tables, EXEC_FOR);
    statement<Runners::match>(tables, EXEC_MATCH);
    statement<Runners::try_statement>(tables, EXEC_TRY);
    statement<Runners::raise>(tables, EXEC_RAISE);
    statement<Runners::expression_statement>(tables, EXEC_EXPR_STMT);
    statement<Runners::interop>(tables, EXEC_INTEROP);
    statement<Runners::run>(tables, EXEC_RUN);
    statement<Runners::parallel>(tables, EXEC_PARALLEL);
    statement<Runners::spawn>(tables, EXEC_SPAWN);
    return tables;
}

constexpr RunnerTables kRunnerTables = runner_tables();

}  // namespace

constinit const Table Fiber::value_runners_ = kRunnerTables.values;
constinit const Table Fiber::statement_runners_ = kRunnerTables.statements;

}  // namespace lirn
