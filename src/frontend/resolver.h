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
