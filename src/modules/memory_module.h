// The `memory` module: scripts' access to the scoped store and the semantic memory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_store.h"
#include "memory/semantic_memory.h"
#include "core/execution_control.h"
#include "core/log.h"
#include "core/value.h"

namespace lirn {

// Runs memory->fn(args) under the caller's native lock. `semantic` is the shared
// context's slot: embed, index and sem_load create the memory in it with the
// `defaults` (the host's embedding service and tap) when it is still empty. No value means the module has
// no such function, which the dispatch reports as an unknown builtin.
// ExecutionInterrupted from a waiting embedding request passes through.
std::optional<LirnValue> memory_module_call(MemoryStore& store, std::shared_ptr<SemanticMemory>& semantic,
                                            const std::string& fn, const std::vector<LirnValue>& args,
                                            const ExecutionControl& control, const LogSink& log,
                                            const EmbedConfig& defaults = {});

}  // namespace lirn
