// The pass after parsing that prepares a tree for evaluation: it stores the hash of every
// variable name in its node, cuts f-strings into literal pieces and parsed holes and parses
// graph-edge conditions, once, so that the evaluator neither hashes names nor parses text
// while running.
#pragma once

#include "frontend/ast.h"

namespace lirn {

// Prepares every node under `root`; new nodes go to `arena`, the tree's own. Runs before
// any thread reads the tree. Pieces it leaves alone keep working the slow way.
void resolve_tree(LirnNode* root, LirnArena* arena);

}  // namespace lirn
