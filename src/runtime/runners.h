// The runners of the evaluator: one function per evaluation code (frontend/ast.h), each
// running one kind of node. Fiber::eval and Fiber::exec_stmt look a node's runner
// up in the two tables eval.cpp builds from these, so running a node costs one indirect call.
// Every runner takes the fiber, the node, the scope and whether the node's value is
// wanted (false only for a statement whose value is dropped).
#pragma once

#include "runtime/fiber.h"

namespace lirn {

struct Fiber::Runners {
    using Self = Fiber;

    // Names, literals and operators (eval.cpp).
    static LirnValue value_unset(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue statement_unset(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue none(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue name(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue number(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue string(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue boolean(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue fstring(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue list(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue dict(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue type_of(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue unary(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue binary(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue binary_simple(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue optional(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue index(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue attr(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    // Calls and the nodes other parts run (calls.cpp and beyond).
    static LirnValue call(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue method_call(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue task_call(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue pipeline(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue function_value(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue function_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue return_value(Self& self, const LirnNode* node, const EnvPtr& env, bool want);

    // Statements (statements.cpp).
    static LirnValue return_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue assign(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue index_assign(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue attr_assign(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue if_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue while_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue for_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue match(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue try_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue raise(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue expression_statement(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue interop(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue run(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue parallel(Self& self, const LirnNode* node, const EnvPtr& env, bool want);
    static LirnValue spawn(Self& self, const LirnNode* node, const EnvPtr& env, bool want);

    // A statement run for its value: a `return` met inside leaves as a signal, since no body
    // runner above an expression would see the flag.
    template <NodeRunner Run>
    static LirnValue statement_value(Self& self, const LirnNode* node, const EnvPtr& env, bool) {
        LirnValue value = Run(self, node, env, true);
        if (self.returning_) {
            self.returning_ = false;
            throw ReturnSignal{std::move(value)};
        }
        return value;
    }

    // Shared by the runners.
    // A simple operand (a number literal, or a plain name: null when unbound) read in place; a
    // literal is made in `scratch`.
    static const LirnValue* read_simple(const LirnNode* operand, const EnvPtr& env, LirnValue& scratch) {
        if (operand->type == NODE_NUMBER) {
            scratch.set_number(operand->as.number.number);
            return &scratch;
        }
        return bound_name(operand, *env);
    }
    // The number a simple operand holds, read without making a value; false when it holds
    // something else or is unbound.
    static bool simple_number(const LirnNode* operand, const EnvPtr& env, double& number) {
        if (operand->type == NODE_NUMBER) {
            number = operand->as.number.number;
            return true;
        }
        const LirnValue* bound = bound_name(operand, *env);
        if (!bound || !bound->is_number()) return false;
        number = bound->number();
        return true;
    }
    // A condition's truth.
    static bool holds_true(Self& self, const LirnNode* cond, const EnvPtr& env);
};

// The binding a plain variable name reads, for access without a copy; null for any other node.
LirnValue* plain_binding(const LirnNode* node, const EnvPtr& env);

// `left + right`, written into `left`: a string on either side joins the two as text (a string
// on the left is appended to in place); anything else adds as numbers.
void add_into(LirnValue& left, const LirnValue& right);

}  // namespace lirn
