// The symbols of names held in the syntax tree, and the bindings they name.
#pragma once

#include "core/env.h"
#include "frontend/ast.h"

namespace lirn {

// The symbol of an identifier node.
inline Symbol ident_symbol(const LirnNode* ident) {
    return tree_symbol(ident->as.ident.name, ident->as.ident.hash, ident->as.ident.length, ident->as.ident.symbol);
}

// The binding of a plain name where the pass after parsing placed it, read from `env`; null when
// the scopes met are not the ones it expected (a search then finds the binding, if any).
inline LirnValue* placed_binding(const LirnNode* ident, Env& env) {
    const auto& as = ident->as.ident;
    if (as.reach == 1) return env.slot_if(as.slot_shape, as.slot);
    if (as.reach == 2 && env.parent && env.passes_through(as.via_shape)) {
        return env.parent->slot_if(as.slot_shape, as.slot);
    }
    return nullptr;
}

// The nearest binding of the plain name `ident` from `env`; null when unbound.
inline LirnValue* bound_name(const LirnNode* ident, Env& env) {
    if (LirnValue* placed = placed_binding(ident, env)) return placed;
    return env.lookup(ident_symbol(ident));
}

}  // namespace lirn
