// State shared by an interpreter and every branch interpreter forked from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "memory/memory_store.h"
#include "modules/sql.h"

namespace lirn {

class SemanticMemory;
class ToolSourceRegistry;

struct RuntimeContext {
    SqlRuntime sql;
    MemoryStore memory;
    // None until an `embedding` declaration or the first semantic call creates one.
    std::shared_ptr<SemanticMemory> semantic;
    // The tool sources (MCP servers) the script declared; none until the first declaration.
    std::shared_ptr<ToolSourceRegistry> tool_sources;
    // Tool calls the models of the run asked for, branches included, for the metrics report.
    std::atomic<int64_t> tool_calls{0};
    // Serialises native module work; taken with interruptible waits.
    std::timed_mutex native_mutex;
    // Serialises log-file appends. Separate from the native lock because module
    // calls log while they hold that one.
    std::mutex log_file_mutex;
};

}  // namespace lirn
