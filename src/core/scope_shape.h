/* The names a kind of scope binds in slots rather than in its map: a function's parameters and
 * what its body binds in the call's own scope (loop variables, named inner functions), a catch
 * body's variable. The pass after parsing works them out and keeps them in the tree's arena;
 * each scope made for that construct points at them, so binding and reading such a name is an
 * index into the scope, not a hash search. A C record, since the syntax tree holds it. */
#pragma once

#include <stdint.h>

/* One slot's name, with the hash and number (core/symbol_ids.h) a scope search compares. */
typedef struct LirnShapeName {
    const char* name;
    uint32_t length;
    uint32_t id; /* never 0: a name without a number stays in the scope's map */
    uint64_t hash;
} LirnShapeName;

typedef struct LirnScopeShape {
    uint32_t count; /* at most LIRN_MAX_SHAPE_SLOTS */
    const LirnShapeName* names;
} LirnScopeShape;

/* A scope records which slots hold a binding in one 32-bit word. */
enum { LIRN_MAX_SHAPE_SLOTS = 32 };
