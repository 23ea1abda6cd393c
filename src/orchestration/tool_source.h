// The sources of the tools a model may call during one model call (Lirn functions, MCP servers).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/execution_control.h"
#include "core/provider_adapter.h"

namespace lirn {

// A provider of tools. Calls may come from several threads at once; `control` carries the
// caller's deadline and cancellation, which a call must honour while it waits.
class IToolSource {
public:
    virtual ~IToolSource() = default;
    virtual std::vector<ToolDefinition> list_tools(const ExecutionControl& control) = 0;
    virtual ToolResult call_tool(const ToolCall& call, const ExecutionControl& control) = 0;
    // Ends whatever the source holds (a server process, a session) at the end of the run.
    virtual void stop() {}
};

// The named tool sources a script declared, shared by a run and its parallel branches.
class ToolSourceRegistry {
public:
    void add(std::string name, std::shared_ptr<IToolSource> source) {
        std::lock_guard lock(mutex_);
        sources_[std::move(name)] = std::move(source);
    }
    std::shared_ptr<IToolSource> find(std::string_view name) const {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(std::string(name));
        return it == sources_.end() ? nullptr : it->second;
    }
    void stop_all() {
        std::lock_guard lock(mutex_);
        for (auto& [name, source] : sources_) source->stop();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<IToolSource>, std::less<>> sources_;
};

}  // namespace lirn
