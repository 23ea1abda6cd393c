// Tools a model may call during one model call: what each looks like to the model, one
// requested call, its result, and the sources that provide them (Lirn functions, MCP servers).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/execution_control.h"

namespace lirn {

// A tool as the model sees it: the parameters are a JSON Schema object, as JSON text.
struct ToolDefinition {
    std::string name;
    std::string description;
    std::string parameters_json = R"({"type":"object","properties":{}})";
};

// One call the model asked for; the arguments are a JSON object, as JSON text.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments_json;
};

// What goes back to the model. A tool that failed still answers: its error text, marked.
struct ToolResult {
    std::string text;
    bool is_error = false;
};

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
