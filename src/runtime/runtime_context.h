// State shared by the fibers of a run: the one that runs it and every branch forked from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/execution_control.h"
#include "core/provider_adapter.h"
#include "trace/run_totals.h"

namespace lirn {

class HttpTap;
class MemoryStore;
class ModelCallWatcher;
class SemanticMemory;
class SessionMemory;
class SqlRuntime;
class ToolSourceRegistry;

// The engines are built and destroyed in modules/runtime_context.cpp, where their types are complete.
struct RuntimeContext {
    RuntimeContext();
    ~RuntimeContext();
    RuntimeContext(const RuntimeContext&) = delete;
    RuntimeContext& operator=(const RuntimeContext&) = delete;

    // Ends what the SQL runtime keeps for `owner` (a fiber): its open transactions.
    void release_sql_owner(uint64_t owner);
    // A new conversation session's id.
    std::string new_session();

    const std::unique_ptr<SqlRuntime> sql;
    const std::unique_ptr<MemoryStore> memory;
    const std::unique_ptr<SessionMemory> sessions;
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

// What a fiber shares with every branch fiber it forks, so a fork copies one
// pointer: the engines, the model providers and their locks, where model calls are
// counted, cancellation, the numbering of closures and the host's settings.
struct Runtime {
    RuntimeContext context;
    std::unordered_map<std::string, ProviderPtr> providers;
    std::unordered_map<std::string, std::shared_ptr<std::timed_mutex>> provider_locks;
    // Hosts may share one between runs.
    std::shared_ptr<ModelCallLedger> model_calls = std::make_shared<ModelCallLedger>();
    // Set by the host (from any thread) to stop the run at its next check.
    CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
    std::atomic<uint64_t> closure_counter{1};
    // Strict runs turn the warnings that signal mistakes into errors.
    bool strict = false;
    // How many branches of a `parallel` block may run at once; 0 follows the processor count.
    size_t branch_workers = 0;
};

}  // namespace lirn
