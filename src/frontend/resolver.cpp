// The pass after parsing: names hashed, f-string holes and edge conditions parsed once.
#include "frontend/resolver.h"

#include <cstring>
#include <string>
#include <vector>

#include "frontend/source_tree.h"
#include "core/name_hash.h"
#include "core/symbol_ids.h"

namespace lirn {

namespace {

// F-strings inside holes are cut this many levels deep; deeper ones are left to the
// evaluator, so a pathological source cannot make this pass recurse without bound.
constexpr int kMaxHoleDepth = 8;

uint8_t purity(bool pure) { return static_cast<uint8_t>(pure ? PURITY_PURE : PURITY_IMPURE); }

class Resolver {
public:
    explicit Resolver(LirnArena* arena) : arena_(arena) {}

    void visit(LirnNode* node);

private:
    void visit_list(const LirnNodeList& list);
    void visit_settings(const LirnKVList& settings);
    void visit_children(LirnNode* node);
    static void note_name(const char* name, uint64_t& hash, uint32_t& length, uint32_t& symbol);
    void cut_fstring(LirnNode* node);
    void cut_condition(LirnNode* edge);
    // `text` parsed as one expression the way the evaluator would, or null when it does not parse.
    LirnNode* parse_fragment(const std::string& text, const char* file_name);
    void add_literal(std::vector<LirnFStringPart>& parts, const std::string& text);

    LirnArena* arena_;
    int hole_depth_ = 0;
};

void Resolver::visit_list(const LirnNodeList& list) {
    for (int32_t i = 0; i < list.count; ++i) visit(list.items[i]);
}

void Resolver::visit_settings(const LirnKVList& settings) {
    for (int32_t i = 0; i < settings.count; ++i) visit(settings.items[i].value);
}

void Resolver::visit(LirnNode* node) {
    if (!node) return;
    if (node->type == NODE_FSTRING) return cut_fstring(node);
    if (node->type == NODE_GRAPH_EDGE || node->type == NODE_TASK_EDGE) return cut_condition(node);
    visit_children(node);
}

void Resolver::visit_children(LirnNode* node) {
    auto& as = node->as;
    switch (node->type) {
        case NODE_PROGRAM: return visit_list(as.program.items);
        case NODE_FLOW: return visit_settings(as.flow.settings);
        case NODE_AGENT:
            visit_settings(as.agent.learning);
            visit_list(as.agent.tasks);
            visit(as.agent.task_graph);
            visit(as.agent.main);
            return visit_settings(as.agent.settings);
        case NODE_TASK:
            visit_settings(as.task.settings);
            return visit(as.task.io);
        case NODE_GRAPH:
        case NODE_TASK_GRAPH: return visit_list(as.graph.edges);
        case NODE_ROLE:
        case NODE_EMBEDDING:
        case NODE_STORAGE:
        case NODE_MCP: return visit_settings(as.decl.settings);
        case NODE_BLOCK:
        case NODE_MAIN:
        case NODE_PARALLEL: return visit_list(as.block.body);
        case NODE_IDENT:
            note_name(as.ident.name, as.ident.hash, as.ident.length, as.ident.symbol);
            if (as.ident.hash) as.ident.role = static_cast<uint8_t>(name_role(as.ident.name));
            return;
        case NODE_ASSIGN:
            note_name(as.assign.name, as.assign.hash, as.assign.length, as.assign.symbol);
            visit(as.assign.value);
            as.assign.adds_in_place = adds_in_place(node);
            return;
        case NODE_IF:
            visit(as.if_stmt.cond);
            visit_list(as.if_stmt.then_body);
            return visit_list(as.if_stmt.else_body);
        case NODE_FOR:
            note_name(as.for_stmt.var, as.for_stmt.hash, as.for_stmt.length, as.for_stmt.symbol);
            visit(as.for_stmt.iterable);
            return visit_list(as.for_stmt.body);
        case NODE_WHILE:
            visit(as.while_stmt.cond);
            return visit_list(as.while_stmt.body);
        case NODE_MATCH:
            visit(as.match.subject);
            return visit_list(as.match.arms);
        case NODE_MATCH_ARM:
            visit(as.arm.pattern);
            return visit(as.arm.body);
        case NODE_TRY:
            visit_list(as.try_stmt.body);
            return visit_list(as.try_stmt.catch_body);
        case NODE_RAISE: return visit(as.raise.value);
        case NODE_RETURN: return visit(as.ret.value);
        case NODE_INTEROP: return visit_settings(as.interop.inputs);
        case NODE_EXPR_STMT: return visit(as.expr_stmt.expr);
        case NODE_BINARY:
            visit(as.binary.left);
            return visit(as.binary.right);
        case NODE_UNARY: return visit(as.unary.operand);
        case NODE_ATTR: return visit(as.attr.object);
        case NODE_METHOD_CALL:
            visit(as.method_call.object);
            visit_list(as.method_call.args);
            as.method_call.pure_args = purity(args_are_pure(as.method_call.args));
            return;
        case NODE_CALL:
            visit(as.call.callee);
            return visit_list(as.call.args);
        case NODE_INDEX:
            visit(as.index.target);
            visit(as.index.index);
            as.index.pure_index = purity(is_pure_expr(as.index.index));
            return;
        case NODE_OPTIONAL: return visit(as.optional.expr);
        case NODE_TYPEOF: return visit(as.typeof_expr.expr);
        case NODE_INDEX_ASSIGN:
            visit(as.index_assign.target);
            visit(as.index_assign.index);
            return visit(as.index_assign.value);
        case NODE_ATTR_ASSIGN:
            visit(as.attr_assign.object);
            return visit(as.attr_assign.value);
        case NODE_LIST: return visit_list(as.list.items);
        case NODE_DICT: return visit_list(as.dict.pairs);
        case NODE_DICT_PAIR: return visit(as.pair.value);
        case NODE_TASK_CALL:
            visit(as.task_call.target);
            return visit_list(as.task_call.args);
        case NODE_PIPELINE:
            visit(as.pipeline.input);
            return visit_list(as.pipeline.stages);
        case NODE_SPAWN: return visit(as.spawn.input);
        case NODE_FUNC:
        case NODE_LAMBDA:
            visit_list(as.func.params);
            return visit(as.func.body);
        default: return;
    }
}

void Resolver::note_name(const char* name, uint64_t& hash, uint32_t& length, uint32_t& symbol) {
    size_t size = name ? std::strlen(name) : 0;
    // A name too long to count in 32 bits keeps hash 0 and is measured when used.
    if (!name || size > UINT32_MAX) return;
    hash = lirn_name_hash(name, size);
    length = static_cast<uint32_t>(size);
    symbol = symbol_id(std::string_view(name, size));
}

LirnNode* Resolver::parse_fragment(const std::string& text, const char* file_name) {
    SourceTree tree = read_source(text, file_name, arena_, SourceUnit::Expression);
    if (!tree.whole_expression()) return nullptr;
    visit(tree.root);
    return tree.root;
}

void Resolver::add_literal(std::vector<LirnFStringPart>& parts, const std::string& text) {
    if (text.empty()) return;
    parts.push_back({lirn_arena_memdup(arena_, text.data(), text.size()), text.size(), nullptr});
}

void Resolver::cut_fstring(LirnNode* node) {
    if (node->as.string.cut || hole_depth_ >= kMaxHoleDepth) return;
    const std::string_view text = node->as.string.text ? std::string_view(node->as.string.text, node->as.string.length) : "";
    ++hole_depth_;
    std::vector<LirnFStringPart> parts;
    for (const FStringPiece& piece : split_fstring(text)) {
        if (!piece.hole) {
            add_literal(parts, piece.text);
        } else {
            parts.push_back({nullptr, 0, piece.blank ? nullptr : parse_fragment(piece.text, "<fstring>")});
        }
    }
    --hole_depth_;
    auto* stored = static_cast<LirnFStringPart*>(lirn_arena_alloc(arena_, sizeof(LirnFStringPart) * (parts.size() + 1)));
    for (size_t k = 0; k < parts.size(); ++k) stored[k] = parts[k];
    node->as.string.parts = stored;
    node->as.string.part_count = static_cast<int32_t>(parts.size());
    node->as.string.cut = 1;
}

void Resolver::cut_condition(LirnNode* edge) {
    if (edge->as.edge.condition_cut) return;
    const char* condition = edge->as.edge.condition;
    edge->as.edge.condition_expr = condition && *condition ? parse_fragment(condition, "<condition>") : nullptr;
    edge->as.edge.condition_cut = 1;
}

}  // namespace

bool is_pure_expr(const LirnNode* node, int depth) {
    if (!node) return true;
    if (depth > 8) return false;
    switch (node->type) {
        case NODE_IDENT:
        case NODE_NUMBER:
        case NODE_STRING:
        case NODE_BOOL:
        case NODE_NULL: return true;
        case NODE_BINARY:
            return is_pure_expr(node->as.binary.left, depth + 1) && is_pure_expr(node->as.binary.right, depth + 1);
        case NODE_UNARY: return is_pure_expr(node->as.unary.operand, depth + 1);
        case NODE_INDEX:
            return is_pure_expr(node->as.index.target, depth + 1) && is_pure_expr(node->as.index.index, depth + 1);
        default: return false;
    }
}

bool args_are_pure(const LirnNodeList& args) {
    for (int32_t i = 0; i < args.count; ++i) {
        if (!is_pure_expr(args.items[i])) return false;
    }
    return true;
}

LirnNameRole name_role(std::string_view name) {
    if (name == "__input__") return NAME_INPUT;
    if (name == "__result__") return NAME_RESULT;
    return NAME_PLAIN;
}

bool adds_in_place(const LirnNode* assign) {
    const LirnNode* value = assign->as.assign.value;
    if (!value || value->type != NODE_BINARY || value->as.binary.op != OP_ADD) return false;
    const LirnNode* left = value->as.binary.left;
    if (!left || left->type != NODE_IDENT || !left->as.ident.name || !assign->as.assign.name) return false;
    return std::strcmp(left->as.ident.name, assign->as.assign.name) == 0 && is_pure_expr(value->as.binary.right);
}

void resolve_tree(LirnNode* root, LirnArena* arena) { Resolver(arena).visit(root); }

std::vector<FStringPiece> split_fstring(std::string_view text) {
    std::vector<FStringPiece> pieces;
    std::string literal;
    auto end_literal = [&] {
        if (!literal.empty()) pieces.push_back({false, false, std::move(literal)});
        literal.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '{') {
            size_t depth = 1, j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] == '{') ++depth;
                if (text[j] == '}' && --depth == 0) break;
            }
            end_literal();
            std::string expr(text.substr(i + 1, j - i - 1));
            bool blank = expr.find_first_not_of(" \t\r\n") == std::string::npos;
            pieces.push_back({true, blank, std::move(expr)});
            i = j + 1;
        } else if (c == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            literal += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            i += 2;
        } else {
            literal += c;
            ++i;
        }
    }
    end_literal();
    return pieces;
}

}  // namespace lirn
