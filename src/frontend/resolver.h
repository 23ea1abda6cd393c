// The pass after parsing that prepares a tree for evaluation: it stores the hash of every
// variable name in its node, cuts f-strings into literal pieces and parsed holes and parses
// graph-edge conditions, once, so that the evaluator neither hashes names nor parses text
// while running.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frontend/ast.h"

namespace lirn {

// Prepares every node under `root`; new nodes go to `arena`, the tree's own. Runs before
// any thread reads the tree. Pieces it leaves alone keep working the slow way.
void resolve_tree(LirnNode* root, LirnArena* arena);

// Whether evaluating `node` can change no variable: no calls of any kind, no definitions,
// nothing that runs code. Deep trees are simply called impure.
bool is_pure_expr(const LirnNode* node, int depth = 0);

// Whether the index of `index` (a NODE_INDEX), or every argument of `call` (a
// NODE_METHOD_CALL), is pure: as the pass after parsing stored it, or worked out now.
inline bool index_is_pure(const LirnNode* index) {
    if (index->as.index.pure_index != PURITY_UNKNOWN) return index->as.index.pure_index == PURITY_PURE;
    return is_pure_expr(index->as.index.index);
}
bool args_are_pure(const LirnNodeList& args);
inline bool args_are_pure(const LirnNode* call) {
    if (call->as.method_call.pure_args != PURITY_UNKNOWN) return call->as.method_call.pure_args == PURITY_PURE;
    return args_are_pure(call->as.method_call.args);
}

// How the evaluator runs `node`, from what the node holds (narrowed only where the pass after
// parsing has filled it in).
LirnExec exec_code(const LirnNode* node);

// The role of the variable name `name`.
LirnNameRole name_role(std::string_view name);

// Whether the assignment `assign` is `x = x + t` where evaluating t cannot touch x, so x's
// binding may be added to in place.
bool adds_in_place(const LirnNode* assign);

// One piece of an f-string template: literal text with its escapes applied, or the source
// of a hole (`blank` when it holds only white space, which shows as null).
struct FStringPiece {
    bool hole = false;
    bool blank = false;
    std::string text;
};

// Reads a template: `{` opens a hole closed by its matching `}` (an unclosed one takes the
// rest), a backslash escapes one character. Literal runs come as one piece each.
std::vector<FStringPiece> split_fstring(std::string_view text);

}  // namespace lirn
