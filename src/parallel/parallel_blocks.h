// Parallel blocks: each branch runs on a fiber forked from a snapshot of the one running the
// block, on a private worker pool, and what the branches made is published back in source order.
#pragma once

#include "core/env.h"
#include "core/value.h"
#include "frontend/ast.h"

namespace lirn {

class Orchestrator;

// Runs `branches` (the statements of a `parallel` block, or the stages of a parallel pipeline
// stage fed `input`) from `parent`'s fiber; the value is the last branch's.
LirnValue run_parallel(Orchestrator& parent, const LirnNodeList& branches, const EnvPtr& env, bool pipeline,
                       const LirnValue& input);

}  // namespace lirn
