// The MCP client: one declared server as a source of tools, started on first use and
// stopped with the run.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interop/mcp_transport.h"
#include "orchestration/tool_source.h"

namespace lirn::mcp {

class Client final : public IToolSource {
public:
    explicit Client(ServerConfig config) : config_(std::move(config)) {}
    ~Client() override { stop(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Every page of tools/list.
    std::vector<ToolDefinition> list_tools(const ExecutionControl& control) override;
    // A tool's error result comes back marked; a server that fails throws ProviderError.
    ToolResult call_tool(const ToolCall& call, const ExecutionControl& control) override;
    // tools/call with the structured content kept; `arguments_json` is a JSON object.
    CallOutcome call(const std::string& tool, const std::string& arguments_json, const ExecutionControl& control);
    void stop() override;

    const ServerConfig& config() const { return config_; }

private:
    // The connection, started and initialized on first use and again after the server ended.
    std::shared_ptr<Channel> session(const ExecutionControl& control);
    std::shared_ptr<Channel> start(const ExecutionControl& control);
    // A request whose session the server forgot is sent once more in a new one.
    LirnValue request(std::shared_ptr<Channel> channel, const std::string& method, const LirnValue& params,
                      const ExecutionControl& control);

    const ServerConfig config_;
    std::timed_mutex start_mutex_;
    std::mutex channel_mutex_;
    std::shared_ptr<Channel> channel_;
    std::atomic<int64_t> next_id_{1};
};

}  // namespace lirn::mcp
