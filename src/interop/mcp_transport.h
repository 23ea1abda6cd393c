// How MCP messages travel: newline-delimited JSON over a child's pipes, or streamable HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "interop/mcp_protocol.h"
#include "core/execution_control.h"

namespace lirn::mcp {

// Where a server is and how long one request may take.
struct ServerConfig {
    std::string name;
    std::string program;                   // stdio servers: the program, looked up on PATH
    std::vector<std::string> arguments;    // and its arguments
    std::vector<std::string> environment;  // "NAME=value" added for the program
    std::string url;                       // streamable HTTP servers
    std::map<std::string, std::string> headers;
    double timeout = 60;  // seconds for each request
};

// The headers streamable HTTP sets itself (lower-case names).
bool is_protocol_header(const std::string& lower_case_name);

// "ProviderError: MCP server 'NAME' " + what.
[[noreturn]] void server_fail(const ServerConfig& config, const std::string& what);

// An HTTP server no longer knows the session (it answered 404): the channel is dead, and the
// request may be sent again in a new session.
struct SessionExpired : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One connection to a server. Requests may come from several threads at once.
class Channel {
public:
    virtual ~Channel() = default;
    // Sends a request and waits for the response with its id, checking `control` in slices.
    // A dead connection or a peer's fault throws ProviderError.
    virtual Message exchange(int64_t id, const std::string& request, const ExecutionControl& control) = 0;
    virtual void notify(const std::string& notification, const ExecutionControl& control) = 0;
    // False once the connection cannot carry requests any more (the server ended).
    virtual bool alive() const = 0;
    // Ends the connection; a server process gets a grace period to exit.
    virtual void close() = 0;
    // What to send as MCP-Protocol-Version from now on (HTTP only).
    virtual void set_protocol_version(const std::string&) {}
};

std::unique_ptr<Channel> open_stdio_channel(const ServerConfig& config);
std::unique_ptr<Channel> open_http_channel(const ServerConfig& config);

}  // namespace lirn::mcp
