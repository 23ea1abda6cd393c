// Call frames: the scope of one function call, recycled per thread, and the symbols of names in the tree.
#pragma once

#include "core/env.h"
#include "frontend/ast.h"

namespace lirn {

// The symbol of an identifier node.
inline Symbol ident_symbol(const LirnNode* ident) {
    return tree_symbol(ident->as.ident.name, ident->as.ident.hash, ident->as.ident.length, ident->as.ident.symbol);
}

// The scope of one call of the function declared by `fn`: a child of `parent` with a result
// slot of its own. Scopes of finished calls are kept per thread and reused, so a call
// usually allocates nothing; one reused for the same function keeps its parameter names
// bound (to Null), and binding the arguments only overwrites them.
EnvPtr call_frame(EnvPtr parent, const LirnNode* fn);

}  // namespace lirn
