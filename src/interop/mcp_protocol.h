// The Model Context Protocol's messages: JSON-RPC 2.0 texts, the versions spoken, event
// streams, and the tool records both the client and the server exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/tool_source.h"
#include "core/value.h"

namespace lirn::mcp {

// Newest first; the first is what a client asks for and what a server offers by default.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
bool speaks_version(std::string_view version);

// JSON-RPC error codes used here.
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kParseError = -32700;

// One JSON-RPC message from a peer.
struct Message {
    enum class Kind { Request, Notification, Response };
    Kind kind = Kind::Notification;
    LirnValue id;  // requests and responses: a Number or a String
    std::string method;
    LirnValue params;
    LirnValue result;
    bool failed = false;  // a response carrying an error
    int64_t error_code = 0;
    std::string error_message;
};

// The messages of one JSON text (an object, or a batch array of them). Throws std::runtime_error
// naming the fault for a text that is not JSON or not JSON-RPC 2.0.
std::vector<Message> read_messages(const std::string& text);

std::string request_text(int64_t id, std::string_view method, const LirnValue& params);
std::string notification_text(std::string_view method, const LirnValue& params);
std::string result_text(const LirnValue& id, const LirnValue& result);
std::string error_text(const LirnValue& id, int64_t code, const std::string& message);

// Reads a text/event-stream as it arrives, cut anywhere: the data of each event, its "data:"
// lines joined by newlines. Other fields and comments are skipped.
class EventStreamReader {
public:
    explicit EventStreamReader(size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}
    // The events `bytes` complete. Throws std::runtime_error for an event over the bound.
    std::vector<std::string> feed(std::string_view bytes);
    // The event a stream ended in without the blank line after it, if any.
    std::vector<std::string> finish();

private:
    void take_line(std::string_view line, std::vector<std::string>& events);
    void check_size(size_t bytes) const;

    size_t max_event_bytes_;
    std::string line_;  // an unfinished line
    std::string data_;
    bool has_data_ = false;
};

// The params of `initialize` as this client sends them (no optional capabilities).
LirnValue initialize_params();

// One page of a tools/list result; `next_cursor` is empty on the last page.
std::vector<ToolDefinition> read_tool_page(const LirnValue& result, std::string& next_cursor);

// A tools/call result. `text` joins the text parts (other parts are described in brackets);
// it is the structured content's JSON when there are no parts.
struct CallOutcome {
    std::string text;
    bool is_error = false;
    std::optional<LirnValue> structured;
};
CallOutcome read_call_result(const LirnValue& result);

// The tools/list entry and the tools/call result a server sends.
LirnValue tool_entry(const ToolDefinition& definition);
LirnValue call_result(const std::string& text, bool is_error);

// The JSON text of a value, and a JSON text as a value (throws std::runtime_error).
std::string to_json(const LirnValue& value);
LirnValue from_json(const std::string& text);

// A short, printable excerpt of what a peer sent, for error messages.
std::string excerpt(std::string_view text);

}  // namespace lirn::mcp
