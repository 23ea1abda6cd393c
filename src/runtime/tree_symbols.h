// The symbols of names held in the syntax tree, and the bindings they name.
#pragma once

#include "core/env.h"
#include "frontend/ast.h"

namespace lirn {

inline bool is_ident(const LirnNode* node) { return node && node->type == NODE_IDENT; }

// The symbol of an identifier node.
inline Symbol ident_symbol(const LirnNode* ident) {
    return tree_symbol(ident->as.ident.name, ident->as.ident.hash, ident->as.ident.length, ident->as.ident.symbol);
}

// The binding at `place`, seen from `env`; null when the scopes met are not the ones the pass
// after parsing expected, or the binding is not there (a search then finds it, if anywhere).
inline LirnValue* placed_binding(const LirnPlace& place, uint32_t id, Env& env) {
    switch (place.reach) {
        case REACH_SLOT: return env.slot_if(place.slot_shape, place.slot);
        case REACH_OUTER_SLOT:
            return env.parent && env.passes_through(place.via_shape) ? env.parent->slot_if(place.slot_shape, place.slot)
                                                                     : nullptr;
        case REACH_ROOT: return env.root_binding(id);
        case REACH_OUTER_ROOT:
            return env.parent && env.passes_through(place.via_shape) ? env.parent->root_binding(id) : nullptr;
        default: return nullptr;
    }
}

// The nearest binding of the plain name `ident` from `env`, searched for when it is not where
// the pass after parsing placed it; null when unbound. The two places read most (a parameter in
// its own function, a global read where the globals are the scope) are read here, every other
// one out of line.
LirnValue* bound_name_elsewhere(const LirnNode* ident, Env& env);
inline LirnValue* bound_name(const LirnNode* ident, Env& env) {
    const LirnPlace& place = ident->as.ident.place;
    LirnValue* at = nullptr;
    if (place.reach == REACH_SLOT) {
        at = env.slot_if(place.slot_shape, place.slot);
    } else if (place.reach == REACH_ROOT) {
        at = env.root_binding(ident->as.ident.symbol);
    }
    return at ? at : bound_name_elsewhere(ident, env);
}

}  // namespace lirn
