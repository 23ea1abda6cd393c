// The pass after parsing: names hashed, f-string holes and edge conditions parsed once.
#include "frontend/resolver.h"

#include <cstring>
#include <string>
#include <vector>

#include "frontend/module_catalog.h"
#include "frontend/source_tree.h"
#include "frontend/tree_walk.h"
#include "core/name_hash.h"
#include "core/symbol_ids.h"

namespace lirn {

namespace {

// F-strings inside holes are cut this many levels deep; deeper ones are left to the
// evaluator, so a pathological source cannot make this pass recurse without bound.
constexpr int kMaxHoleDepth = 8;

uint8_t purity(bool pure) { return static_cast<uint8_t>(pure ? PURITY_PURE : PURITY_IMPURE); }

// A number literal, or a plain name already resolved: reading it has no effect.
bool is_simple_operand(const LirnNode* node) {
    if (!node) return false;
    if (node->type == NODE_NUMBER) return true;
    return node->type == NODE_IDENT && node->as.ident.role == NAME_PLAIN && node->as.ident.hash != 0;
}

// Whether the children of a node of `type` run in the scope the node runs in.
bool runs_in_same_scope(int type) {
    switch (type) {
        case NODE_BLOCK: case NODE_IF: case NODE_WHILE: case NODE_ASSIGN: case NODE_INDEX_ASSIGN:
        case NODE_ATTR_ASSIGN: case NODE_EXPR_STMT: case NODE_RETURN: case NODE_RAISE: case NODE_BINARY:
        case NODE_UNARY: case NODE_CALL: case NODE_METHOD_CALL: case NODE_INDEX: case NODE_ATTR:
        case NODE_OPTIONAL: case NODE_TYPEOF: case NODE_LIST: case NODE_DICT: case NODE_DICT_PAIR: return true;
        default: return false;
    }
}

// The names one scope binds with `set` in its own part of the tree: loop variables and named
// functions reached without entering a construct that runs in a scope of its own (a function
// body, a try or catch body, a match arm, a parallel branch) or that orchestration runs. A name
// left out only stays in the scope's map, and one put in that the scope never binds only leaves
// a slot empty, so the walk may stop short anywhere.
class RegionNames {
public:
    // Adds `name` once; false when it cannot have a slot (no number, or the slots are full).
    bool add(const char* name) {
        if (!name) return false;
        const size_t length = std::strlen(name);
        if (length > UINT32_MAX) return false;
        const uint32_t id = symbol_id(std::string_view(name, length));
        if (id == kNoSymbolId) return false;
        for (const LirnShapeName& known : names_) {
            if (known.id == id) return false;
        }
        if (names_.size() >= LIRN_MAX_SHAPE_SLOTS) return false;
        names_.push_back({name, static_cast<uint32_t>(length), id, lirn_name_hash(name, length)});
        return true;
    }

    void walk(const LirnNodeList& list) {
        for (int32_t i = 0; i < list.count; ++i) walk(list.items[i]);
    }

    void walk(const LirnNode* node) {
        if (!node) return;
        switch (node->type) {
            case NODE_FOR: add(node->as.for_stmt.var); break;
            case NODE_FUNC:
            case NODE_LAMBDA: add(node->as.func.name); return;
            case NODE_MATCH:
                walk(node->as.match.subject);
                for (int32_t i = 0; i < node->as.match.arms.count; ++i) walk(node->as.match.arms.items[i]->as.arm.pattern);
                return;
            default:
                if (!runs_in_same_scope(node->type)) return;
        }
        for_each_child(node, [this](const LirnNode* child) { walk(child); });
    }

    // The slot of `name` among the names, or -1.
    static int slot_in(const LirnScopeShape* shape, uint32_t id) {
        if (!shape || id == kNoSymbolId) return -1;
        for (uint32_t i = 0; i < shape->count; ++i) {
            if (shape->names[i].id == id) return static_cast<int>(i);
        }
        return -1;
    }

    // The names as a shape in `arena`; null when there are none.
    const LirnScopeShape* shape(LirnArena* arena) const {
        if (names_.empty()) return nullptr;
        auto* names = static_cast<LirnShapeName*>(lirn_arena_alloc(arena, sizeof(LirnShapeName) * names_.size()));
        for (size_t i = 0; i < names_.size(); ++i) names[i] = names_[i];
        auto* made = static_cast<LirnScopeShape*>(lirn_arena_alloc(arena, sizeof(LirnScopeShape)));
        made->count = static_cast<uint32_t>(names_.size());
        made->names = names;
        return made;
    }

private:
    std::vector<LirnShapeName> names_;
};

class Resolver {
public:
    explicit Resolver(LirnArena* arena) : arena_(arena) {}

    void visit(LirnNode* node);

private:
    void visit_list(const LirnNodeList& list);
    void annotate(LirnNode* node);
    static void note_name(const char* name, uint64_t& hash, uint32_t& length, uint32_t& symbol);
    void cut_fstring(LirnNode* node);
    void cut_condition(LirnNode* edge);
    void visit_function(LirnNode* fn);
    void visit_try(LirnNode* node);
    void visit_arm(LirnNode* arm);
    // Visits `body` as the region of a scope with `shape`.
    template <class Body>
    void in_scope(const LirnScopeShape* shape, Body&& body);
    LirnPlace place_of(uint32_t symbol) const;
    // `text` parsed as one expression the way the evaluator would, or null when it does not parse.
    LirnNode* parse_fragment(const std::string& text, const char* file_name);
    void add_literal(std::vector<LirnFStringPart>& parts, const std::string& text);

    LirnArena* arena_;
    int hole_depth_ = 0;
    // The shapes of the scopes around the node being visited, innermost last.
    std::vector<const LirnScopeShape*> scopes_;
};

void Resolver::visit_list(const LirnNodeList& list) {
    for (int32_t i = 0; i < list.count; ++i) visit(list.items[i]);
}

void Resolver::visit(LirnNode* node) {
    if (!node) return;
    switch (node->type) {
        case NODE_FSTRING: cut_fstring(node); break;
        case NODE_GRAPH_EDGE:
        case NODE_TASK_EDGE: cut_condition(node); break;
        case NODE_MATCH_ARM: visit_arm(node); break;
        case NODE_TRY: visit_try(node); break;
        case NODE_FUNC:
        case NODE_LAMBDA: visit_function(node); break;
        default:
            for_each_child(node, [this](LirnNode* child) { visit(child); });
            annotate(node);
    }
    node->exec = static_cast<uint8_t>(exec_code(node));
}

// What the evaluator needs to know of a node once its children are visited.
void Resolver::annotate(LirnNode* node) {
    auto& as = node->as;
    switch (node->type) {
        case NODE_IDENT:
            note_name(as.ident.name, as.ident.hash, as.ident.length, as.ident.symbol);
            if (as.ident.hash) as.ident.role = static_cast<uint8_t>(name_role(as.ident.name));
            if (as.ident.role == NAME_PLAIN) as.ident.place = place_of(as.ident.symbol);
            return;
        case NODE_ASSIGN:
            note_name(as.assign.name, as.assign.hash, as.assign.length, as.assign.symbol);
            as.assign.place = place_of(as.assign.symbol);
            as.assign.adds_in_place = adds_in_place(node);
            return;
        case NODE_FOR: return note_name(as.for_stmt.var, as.for_stmt.hash, as.for_stmt.length, as.for_stmt.symbol);
        case NODE_BINARY:
            as.binary.simple = static_cast<uint8_t>(is_simple_operand(as.binary.left) && is_simple_operand(as.binary.right));
            return;
        case NODE_METHOD_CALL:
            as.method_call.pure_args = purity(args_are_pure(as.method_call.args));
            as.method_call.method = static_cast<uint8_t>(method_id(as.method_call.name ? as.method_call.name : ""));
            return;
        case NODE_INDEX: as.index.pure_index = purity(is_pure_expr(as.index.index)); return;
        default: return;
    }
}

template <class Body>
void Resolver::in_scope(const LirnScopeShape* shape, Body&& body) {
    scopes_.push_back(shape);
    body();
    scopes_.pop_back();
}

// Where the name numbered `symbol` is bound, as far as the scopes around it show: a slot of
// the innermost scope or of the one around it, or the root when no scope of a function binds
// it (the root is then the scope itself or the one around it). The evaluator checks the shapes
// it meets before it believes the place, and searches otherwise.
LirnPlace Resolver::place_of(uint32_t symbol) const {
    LirnPlace place{};
    if (symbol == kNoSymbolId) return place;
    const size_t depth = scopes_.size();
    const LirnScopeShape* inner = depth > 0 ? scopes_[depth - 1] : nullptr;
    const LirnScopeShape* outer = depth > 1 ? scopes_[depth - 2] : nullptr;
    int slot = RegionNames::slot_in(inner, symbol);
    if (slot >= 0) {
        place.reach = REACH_SLOT;
        place.slot_shape = inner;
    } else if ((slot = RegionNames::slot_in(outer, symbol)) >= 0) {
        place.reach = REACH_OUTER_SLOT;
        place.slot_shape = outer;
        place.via_shape = inner;
    } else if (depth == 0) {
        place.reach = REACH_ROOT;
    } else if (depth == 1) {
        place.reach = REACH_OUTER_ROOT;
        place.via_shape = inner;
    }
    place.slot = static_cast<uint8_t>(slot < 0 ? 0 : slot);
    return place;
}

// Parameters take the first slots, in order, so a call binds argument i to slot i.
void Resolver::visit_function(LirnNode* fn) {
    RegionNames names;
    const LirnNodeList& params = fn->as.func.params;
    bool in_order = true;
    for (int32_t i = 0; i < params.count; ++i) {
        const LirnNode* param = params.items[i];
        in_order = names.add(param && param->type == NODE_IDENT ? param->as.ident.name : nullptr) && in_order;
    }
    names.walk(fn->as.func.body);
    fn->as.func.shape = names.shape(arena_);
    fn->as.func.params_in_slots = static_cast<uint8_t>(in_order && fn->as.func.shape);
    in_scope(fn->as.func.shape, [&] {
        visit_list(params);
        visit(fn->as.func.body);
    });
}

void Resolver::visit_try(LirnNode* node) {
    auto& as = node->as.try_stmt;
    RegionNames body;
    body.walk(as.body);
    as.body_shape = body.shape(arena_);
    in_scope(as.body_shape, [&] { visit_list(as.body); });
    RegionNames handler;
    handler.add(as.catch_var);
    handler.walk(as.catch_body);
    as.catch_shape = handler.shape(arena_);
    in_scope(as.catch_shape, [&] { visit_list(as.catch_body); });
}

// The pattern is evaluated in the scope of the match, the body in the arm's own.
void Resolver::visit_arm(LirnNode* arm) {
    visit(arm->as.arm.pattern);
    RegionNames names;
    names.walk(arm->as.arm.body);
    arm->as.arm.shape = names.shape(arena_);
    in_scope(arm->as.arm.shape, [&] { visit(arm->as.arm.body); });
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
    // The nodes of a rejected fragment stay behind in the arena, but no node links to them.
    if (!tree.whole_expression()) return nullptr;
    // The new nodes have not been seen by the walk that led here, so they are visited before the
    // caller links them in.
    visit(tree.root);
    return tree.root;
}

void Resolver::add_literal(std::vector<LirnFStringPart>& parts, const std::string& text) {
    if (text.empty()) return;
    // The text belongs to a piece that dies with the loop in cut_fstring(), so the part gets its
    // own copy in the arena. A null expression marks the part as literal text.
    parts.push_back({lirn_arena_memdup(arena_, text.data(), text.size()), text.size(), nullptr});
}

void Resolver::cut_fstring(LirnNode* node) {
    // At depth 8 the node keeps cut at 0, which tells it apart from an f-string that was cut into
    // no parts. Eight nested levels, met at depths 0 to 7, are therefore cut.
    if (node->as.string.cut || hole_depth_ >= kMaxHoleDepth) return;
    const std::string_view text = node->as.string.text ? std::string_view(node->as.string.text, node->as.string.length) : "";
    ++hole_depth_;
    std::vector<LirnFStringPart> parts;
    for (const FStringPiece& piece : split_fstring(text)) {
        if (!piece.hole) {
            add_literal(parts, piece.text);
        } else {
            // A hole has null text. Its expression is null both when the hole is blank and when
            // its source does not parse.
            parts.push_back({nullptr, 0, piece.blank ? nullptr : parse_fragment(piece.text, "<fstring>")});
        }
    }
    --hole_depth_;
    // The extra element keeps the request above zero bytes when an empty template yields no parts;
    // part_count does not include it.
    auto* stored = static_cast<LirnFStringPart*>(lirn_arena_alloc(arena_, sizeof(LirnFStringPart) * (parts.size() + 1)));
    for (size_t k = 0; k < parts.size(); ++k) stored[k] = parts[k];
    node->as.string.parts = stored;
    node->as.string.part_count = static_cast<int32_t>(parts.size());
    node->as.string.cut = 1;
}

// The flag is set whatever the outcome, so a null expression on a cut edge means that the
// condition is absent, empty or does not parse. Conditions do not raise hole_depth_; only
// f-strings met inside them do.
void Resolver::cut_condition(LirnNode* edge) {
    if (edge->as.edge.condition_cut) return;
    const char* condition = edge->as.edge.condition;
    edge->as.edge.condition_expr = condition && *condition ? parse_fragment(condition, "<condition>") : nullptr;
    edge->as.edge.condition_cut = 1;
}

}  // namespace

// Works as a list of allowed node types: anything not named, including attribute access, f-strings
// and list literals, counts as impure. A new node type is therefore refused until someone adds it.
// A missing operand counts as pure.
bool is_pure_expr(const LirnNode* node, int depth) {
    if (!node) return true;
    // The root is at depth 0, so nine levels of nodes pass and a tenth makes the whole expression
    // impure. Giving up costs only the in-place shortcut.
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

LirnExec exec_code(const LirnNode* node) {
    switch (node->type) {
        case NODE_IDENT: return EXEC_NAME;
        case NODE_NUMBER: return EXEC_NUMBER;
        case NODE_STRING: return EXEC_STRING;
        case NODE_BOOL: return EXEC_BOOL;
        case NODE_NULL: return EXEC_NULL;
        case NODE_FSTRING: return EXEC_FSTRING;
        case NODE_LIST: return EXEC_LIST;
        case NODE_DICT: return EXEC_DICT;
        case NODE_TYPEOF: return EXEC_TYPEOF;
        case NODE_UNARY: return EXEC_UNARY;
        case NODE_BINARY: return node->as.binary.simple ? EXEC_BINARY_SIMPLE : EXEC_BINARY;
        case NODE_OPTIONAL: return EXEC_OPTIONAL;
        case NODE_CALL: return EXEC_CALL;
        case NODE_METHOD_CALL: return EXEC_METHOD_CALL;
        case NODE_INDEX: return EXEC_INDEX;
        case NODE_ATTR: return EXEC_ATTR;
        case NODE_TASK_CALL: return EXEC_TASK_CALL;
        case NODE_PIPELINE: return EXEC_PIPELINE;
        case NODE_FUNC:
        case NODE_LAMBDA: return EXEC_FUNC;
        case NODE_RETURN: return EXEC_RETURN;
        case NODE_ASSIGN: return EXEC_ASSIGN;
        case NODE_INDEX_ASSIGN: return EXEC_INDEX_ASSIGN;
        case NODE_ATTR_ASSIGN: return EXEC_ATTR_ASSIGN;
        case NODE_IF: return EXEC_IF;
        case NODE_WHILE: return EXEC_WHILE;
        case NODE_FOR: return EXEC_FOR;
        case NODE_MATCH: return EXEC_MATCH;
        case NODE_TRY: return EXEC_TRY;
        case NODE_RAISE: return EXEC_RAISE;
        case NODE_EXPR_STMT: return EXEC_EXPR_STMT;
        case NODE_INTEROP: return EXEC_INTEROP;
        case NODE_RUN: return EXEC_RUN;
        case NODE_PARALLEL: return EXEC_PARALLEL;
        case NODE_SPAWN: return EXEC_SPAWN;
        default: return EXEC_NONE;
    }
}

LirnNameRole name_role(std::string_view name) {
    if (name == "__input__") return NAME_INPUT;
    if (name == "__result__") return NAME_RESULT;
    return NAME_PLAIN;
}

// For `x = x + y[0]` the left operand is the identifier x and the right is an index of plain
// names, so the answer is true. `x = 1 + x` fails on the left operand, and `x = x + f(1)` fails
// because a call is not pure.
bool adds_in_place(const LirnNode* assign) {
    const LirnNode* value = assign->as.assign.value;
    // Only the outermost operator is examined: `(x + 1) + 2` has an addition, not x, on its left
    // and is refused.
    if (!value || value->type != NODE_BINARY || value->as.binary.op != OP_ADD) return false;
    const LirnNode* left = value->as.binary.left;
    if (!left || left->type != NODE_IDENT || !left->as.ident.name || !assign->as.assign.name) return false;
    return std::strcmp(left->as.ident.name, assign->as.assign.name) == 0 && is_pure_expr(value->as.binary.right);
}

// Each call starts with a fresh resolver at hole depth 0, and a null root does nothing.
void resolve_tree(LirnNode* root, LirnArena* arena) { Resolver(arena).visit(root); }

// "Hi {name}!" gives the literal "Hi ", the hole "name" and the literal "!". With the brace at 3
// and its match at 8, the hole's source is the 4 characters from 4, and reading goes on at 9.
std::vector<FStringPiece> split_fstring(std::string_view text) {
    std::vector<FStringPiece> pieces;
    std::string literal;
    // Called before each hole and at the end, so adjacent holes get no empty literal between them.
    // The clear() is needed because a moved-from string has no specified content.
    auto end_literal = [&] {
        if (!literal.empty()) pieces.push_back({false, false, std::move(literal)});
        literal.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '{') {
            // Depth counts the braces still open, so in `{a{b}c}` the first `}` only brings it
            // from 2 to 1 and the hole is `a{b}c`. Without a match, j stops at the end of the
            // text.
            size_t depth = 1, j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] == '{') ++depth;
                if (text[j] == '}' && --depth == 0) break;
            }
            end_literal();
            std::string expr(text.substr(i + 1, j - i - 1));
            // Tested before expr is moved into the piece. An empty hole `{}` counts as blank as
            // well.
            bool blank = expr.find_first_not_of(" \t\r\n") == std::string::npos;
            pieces.push_back({true, blank, std::move(expr)});
            // After an unclosed hole this lies one past the end, which ends the loop.
            i = j + 1;
        } else if (c == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            // Besides n and t, the escaped character stands for itself, so `\{` gives a plain
            // brace that opens no hole. A backslash that ends the text has nothing to escape and
            // is kept by the branch below.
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
