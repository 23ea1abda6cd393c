// The MCP client: one declared server as a source of tools, started on first use and
// stopped with the run.
#include "interop/mcp_client.h"

#include <stdexcept>

namespace lirn::mcp {

namespace {

// A server whose cursors never end must not keep a run listing forever.
constexpr int kMaxToolPages = 1000;
// Bounds the cancellation notice, which runs under its own control because the request's has
// already been interrupted.
constexpr double kCancelSeconds = 1;

}  // namespace

// Returns the live channel or starts one. start_mutex_ lets one caller start at a time and is
// taken before channel_mutex_, which is held only to read or swap the pointer, so stop() need not
// wait for a slow start.
std::shared_ptr<Channel> Client::session(const ExecutionControl& control) {
    {
        std::lock_guard lock(channel_mutex_);
        if (channel_ && channel_->alive()) return channel_;
    }
    auto starting = lock_interruptibly(start_mutex_, control);
    std::shared_ptr<Channel> ended;
    {
        std::lock_guard lock(channel_mutex_);
        // Another caller may have started a channel while this one waited for start_mutex_;
        // without the second look its live channel would be replaced.
        if (channel_ && channel_->alive()) return channel_;
        ended = std::move(channel_);
    }
    if (ended) ended->close();
    // If this throws, channel_ stays empty and the next caller tries again.
    std::shared_ptr<Channel> fresh = start(control);
    std::lock_guard lock(channel_mutex_);
    channel_ = fresh;
    return fresh;
}

// Opens a channel and completes the handshake in its fixed order: initialize, version check, then
// the initialized notice. The channel is handed out only after all three, and any failure closes
// it.
std::shared_ptr<Channel> Client::start(const ExecutionControl& control) {
    std::shared_ptr<Channel> channel = config_.url.empty() ? open_stdio_channel(config_) : open_http_channel(config_);
    try {
        LirnValue result = request(channel, "initialize", initialize_params(), control);
        const LirnValue* version = result.find("protocolVersion");
        if (version == nullptr || !version->is_string() || !speaks_version(version->s())) {
            server_fail(config_, "answered initialize with a protocol version this client does not speak");
        }
        channel->set_protocol_version(version->s());
        channel->notify(notification_text("notifications/initialized", LirnValue()), control);
    } catch (...) {
        channel->close();
        throw;
    }
    return channel;
}

// Sends one request and waits for its answer. The channel is taken by value because an expired
// session replaces it here, without changing the caller's pointer.
LirnValue Client::request(std::shared_ptr<Channel> channel, const std::string& method, const LirnValue& params,
                          const ExecutionControl& control) {
    const int64_t id = next_id_.fetch_add(1);
    // One budget covers the first exchange, the opening of a new session and the repeat, so a
    // retry does not restart the clock.
    const ExecutionControl budget = control.child(config_.timeout, "MCP server '" + config_.name + "' request");
    Message answer;
    try {
        try {
            answer = channel->exchange(id, request_text(id, method, params), budget);
        } catch (const SessionExpired&) {
            // The server forgot the session (it restarted, say): once more in a new one. An
            // initialize carries no session, so this never comes from start().
            channel = session(budget);
            answer = channel->exchange(id, request_text(id, method, params), budget);
        }
    } catch (const ExecutionInterrupted&) {
        // The server may stop the work; it owes no answer any more.
        LirnValue cancel = LirnValue::make_dict();
        // This is the id the request was sent under, which is how the server can tell what to
        // stop. A repeat in a new session uses the same id.
        cancel.mut_entries().emplace("requestId", LirnValue::make_number(static_cast<double>(id)));
        cancel.mut_entries().emplace("reason", LirnValue::make_string("the caller stopped waiting"));
        // Failing to deliver the notice must not hide the timeout or interruption being reported.
        try {
            channel->notify(notification_text("notifications/cancelled", cancel),
                            ExecutionControl().child(kCancelSeconds, "cancel"));
        } catch (const std::runtime_error&) {
        }
        // Throws if the caller's own control was interrupted. Otherwise only the request's budget
        // ran out, which is reported as a timeout.
        control.check();
        throw std::runtime_error("TimeoutError: MCP server '" + config_.name + "' did not answer " + method +
                                 " within " + number_to_string(config_.timeout) + " s");
    }
    if (answer.failed) {
        server_fail(config_, "refused " + method + ": " + answer.error_message + " (code " +
                                 std::to_string(answer.error_code) + ")");
    }
    return std::move(answer.result);
}

// Gathers the pages in the order sent. The empty cursor serves as both the start and end mark: the
// first request carries none, and read_tool_page() leaves it empty after the last page.
std::vector<ToolDefinition> Client::list_tools(const ExecutionControl& control) {
    std::shared_ptr<Channel> channel = session(control);
    std::vector<ToolDefinition> tools;
    std::string cursor;
    for (int page = 0; page < kMaxToolPages; ++page) {
        LirnValue params = LirnValue::make_dict();
        if (!cursor.empty()) params.mut_entries().emplace("cursor", LirnValue::make_string(cursor));
        LirnValue result = request(channel, "tools/list", params, control);
        try {
            for (ToolDefinition& definition : read_tool_page(result, cursor)) tools.push_back(std::move(definition));
        } catch (const std::runtime_error& error) {
            server_fail(config_, std::string("sent ") + error.what());
        }
        if (cursor.empty()) return tools;
    }
    // Reached when page 1000 still names a next one; a list that ends exactly on page 1000 is
    // returned above.
    server_fail(config_, "listed more than " + std::to_string(kMaxToolPages) + " pages of tools");
}

CallOutcome Client::call(const std::string& tool, const std::string& arguments_json, const ExecutionControl& control) {
    std::shared_ptr<Channel> channel = session(control);
    LirnValue params = LirnValue::make_dict();
    params.mut_entries().emplace("name", LirnValue::make_string(tool));
    params.mut_entries().emplace("arguments", from_json(arguments_json));
    return read_call_result(request(channel, "tools/call", params, control));
}

// Turns malformed arguments into an error result instead of an exception. Empty text counts as
// `{}`, while text that does not parse leaves `arguments` null and fails the same test as a list
// or number. Errors from call() itself still propagate.
ToolResult Client::call_tool(const ToolCall& call_request, const ExecutionControl& control) {
    LirnValue arguments;
    try {
        arguments = from_json(call_request.arguments_json.empty() ? "{}" : call_request.arguments_json);
    } catch (const std::runtime_error&) {
    }
    if (!arguments.is_dict()) return {"the arguments of '" + call_request.name + "' must be a JSON object", true};
    CallOutcome outcome = call(call_request.name, to_json(arguments), control);
    return {std::move(outcome.text), outcome.is_error};
}

// Takes the channel out under the lock and closes it afterwards, so a slow close does not block
// other users of channel_mutex_. A second call finds nothing to close.
void Client::stop() {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(channel_mutex_);
        channel = std::move(channel_);
    }
    if (channel) channel->close();
}

}  // namespace lirn::mcp
