// The children of a tree node, for the passes that walk the whole tree.
#pragma once

#include "frontend/ast.h"

namespace lirn {

// Maps each node type to its direct children and hands them to a caller's visitor, one level at a
// time. Nothing here recurses: a pass such as Resolver::visit or RegionNames::walk goes deeper by
// calling itself from the visitor, so it also chooses where to stop. The list helpers pass null
// entries through, which leaves the null check to the visitor.
template <class Visit>
void for_each_item(const LirnNodeList& list, Visit&& visit) {
    for (int32_t i = 0; i < list.count; ++i) visit(list.items[i]);
}

// Only the values of the pairs reach the visitor; a pass that needs the keys must read the list
// itself.
template <class Visit>
void for_each_value(const LirnKVList& list, Visit&& visit) {
    for (int32_t i = 0; i < list.count; ++i) visit(list.items[i].value);
}

// Calls `visit` on each child of `node` in evaluation order, declaration settings and graph
// edges included; a child may be null. The children are the tree's own, so a pass that
// annotates them may take them as LirnNode*.
template <class Visit>
void for_each_child(const LirnNode* node, Visit&& visit) {
    // The reference is const, but the child pointers held in it still point to mutable nodes,
    // which is what lets Resolver write into them.
    const auto& as = node->as;
    // Both lambdas hold the visitor by reference and pass it as an lvalue, so one visitor object,
    // with its state, serves all the lists of a node.
    const auto items = [&visit](const LirnNodeList& list) { for_each_item(list, visit); };
    const auto values = [&visit](const LirnKVList& list) { for_each_value(list, visit); };
    // Many cases return the visitor's result from a void function, so the visitor must return void
    // and cannot end the walk early.
    switch (node->type) {
        case NODE_PROGRAM: return items(as.program.items);
        case NODE_FLOW: return values(as.flow.settings);
        case NODE_AGENT:
            values(as.agent.settings);
            values(as.agent.learning);
            items(as.agent.tasks);
            visit(as.agent.task_graph);
            return visit(as.agent.main);
        case NODE_TASK:
            values(as.task.settings);
            return visit(as.task.io);
        case NODE_GRAPH:
        case NODE_TASK_GRAPH: return items(as.graph.edges);
        case NODE_ROLE:
        case NODE_EMBEDDING:
        case NODE_STORAGE:
        case NODE_MCP: return values(as.decl.settings);
        case NODE_BLOCK:
        case NODE_MAIN:
        case NODE_PARALLEL: return items(as.block.body);
        case NODE_ASSIGN: return visit(as.assign.value);
        // Both branches are visited whatever the condition, so RegionNames also finds a loop
        // variable bound only in the else part.
        case NODE_IF:
            visit(as.if_stmt.cond);
            items(as.if_stmt.then_body);
            return items(as.if_stmt.else_body);
        case NODE_FOR:
            visit(as.for_stmt.iterable);
            return items(as.for_stmt.body);
        case NODE_WHILE:
            visit(as.while_stmt.cond);
            return items(as.while_stmt.body);
        case NODE_MATCH:
            visit(as.match.subject);
            return items(as.match.arms);
        case NODE_MATCH_ARM:
            visit(as.arm.pattern);
            return visit(as.arm.body);
        case NODE_TRY:
            items(as.try_stmt.body);
            return items(as.try_stmt.catch_body);
        case NODE_RAISE: return visit(as.raise.value);
        case NODE_RETURN: return visit(as.ret.value);
        case NODE_INTEROP: return values(as.interop.inputs);
        case NODE_EXPR_STMT: return visit(as.expr_stmt.expr);
        // Resolver annotates a node after this call, and its simple-operand test needs the hashes
        // already set on both sides: `a + 1` counts as simple only once `a` has been visited.
        case NODE_BINARY:
            visit(as.binary.left);
            return visit(as.binary.right);
        case NODE_UNARY: return visit(as.unary.operand);
        case NODE_ATTR: return visit(as.attr.object);
        case NODE_METHOD_CALL:
            visit(as.method_call.object);
            return items(as.method_call.args);
        case NODE_CALL:
            visit(as.call.callee);
            return items(as.call.args);
        case NODE_INDEX:
            visit(as.index.target);
            return visit(as.index.index);
        case NODE_OPTIONAL: return visit(as.optional.expr);
        case NODE_TYPEOF: return visit(as.typeof_expr.expr);
        case NODE_INDEX_ASSIGN:
            visit(as.index_assign.target);
            visit(as.index_assign.index);
            return visit(as.index_assign.value);
        case NODE_ATTR_ASSIGN:
            visit(as.attr_assign.object);
            return visit(as.attr_assign.value);
        case NODE_LIST: return items(as.list.items);
        case NODE_DICT: return items(as.dict.pairs);
        // For a pair like `"k": x + 1`, the visitor gets the `x + 1` node alone.
        case NODE_DICT_PAIR: return visit(as.pair.value);
        case NODE_TASK_CALL:
            visit(as.task_call.target);
            return items(as.task_call.args);
        case NODE_PIPELINE:
            visit(as.pipeline.input);
            return items(as.pipeline.stages);
        case NODE_SPAWN: return visit(as.spawn.input);
        // Parameters are not passed on; Resolver::visit_function visits them itself, inside the
        // function's scope.
        case NODE_FUNC:
        case NODE_LAMBDA: return visit(as.func.body);
        // Types without a case count as leaves, f-strings and edges among them, so their parsed
        // holes and conditions are not reached from here. A new node type with children needs its
        // own case, or passes skip its subtree silently.
        default: return;
    }
}

}  // namespace lirn
