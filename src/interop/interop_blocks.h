// Interop blocks: python, sql, shell and cpp code inside a script, run on a fiber.
#pragma once

#include "core/env.h"
#include "core/value.h"
#include "frontend/ast.h"

namespace lirn {

class Fiber;

// Runs the block `node` in `env`: its result becomes `__result__` (and, for sql and shell,
// the names those blocks bind); a failure raises.
LirnValue run_interop_block(Fiber& fiber, const LirnNode* node, const EnvPtr& env);

}  // namespace lirn
