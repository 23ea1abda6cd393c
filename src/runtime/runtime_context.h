// State shared by an interpreter and every branch interpreter forked from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace lirn {

class HttpTap;
class MemoryStore;
class ModelCallWatcher;
class SemanticMemory;
class SqlRuntime;
class ToolSourceRegistry;

// The engines are built and destroyed in modules/runtime_context.cpp, where their types are complete.
struct RuntimeContext {
    RuntimeContext();
    ~RuntimeContext();
    RuntimeContext(const RuntimeContext&) = delete;
    RuntimeContext& operator=(const RuntimeContext&) = delete;

    const std::unique_ptr<SqlRuntime> sql;
    const std::unique_ptr<MemoryStore> memory;
    // None until an `embedding` declaration or the first semantic call creates one.
    std::shared_ptr<SemanticMemory> semantic;
    // Host settings for the script's own HTTP exchanges: a recorder or replayer of http-> calls
    // and embedding requests (none: straight to the network), and the embedding service a
    // script that names none uses (empty: the built-in default).
    std::shared_ptr<HttpTap> http_tap;
    std::string embed_endpoint;
    // Told about every model call while it is pending; none: nobody is watching.
    std::shared_ptr<ModelCallWatcher> model_watcher;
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
