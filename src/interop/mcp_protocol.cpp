// The Model Context Protocol's messages: JSON-RPC 2.0 texts, the versions spoken, event
// streams, and the tool records both the client and the server exchange.
#include "interop/mcp_protocol.h"

#include <stdexcept>
#include <utility>

#include "modules/http.h"
#include "modules/json.h"

namespace lirn::mcp {

namespace {

// Turns JSON-RPC texts into Message records and tool data, and builds the texts that go the other
// way. Incoming text goes through read_messages, which parses it and sorts each object into a
// request, a notification or a response; read_tool_page and read_call_result interpret the result
// of a response. Outgoing messages are put together as LirnValue dicts and written by to_json.
// EventStreamReader is the one part that keeps state between calls: feed takes the pieces of a
// stream in order, and finish takes what is left when it ends.
LirnValue dict(std::initializer_list<std::pair<const std::string, LirnValue>> entries) {
    return LirnValue::make_dict(LirnValue::DictEntries(entries));
}

// A missing field and a field of another type both give an empty string, so callers cannot tell
// either from a field that is really empty.
std::string text_field(const LirnValue& record, const std::string& key) {
    const LirnValue* field = record.find(key);
    return field != nullptr && field->is_string() ? field->s() : std::string();
}

// The kind follows from the fields present: a method with an id is a request, a method alone a
// notification, an id alone a response. So {"jsonrpc":"2.0","id":7,"result":{}} becomes a Response
// with id 7.
Message read_message(const LirnValue& value) {
    if (!value.is_dict() || text_field(value, "jsonrpc") != "2.0") {
        throw std::runtime_error("a message that is not JSON-RPC 2.0: " + excerpt(to_json(value)));
    }
    Message message;
    const LirnValue* id = value.find("id");
    const LirnValue* method = value.find("method");
    if (method != nullptr) {
        if (!method->is_string()) throw std::runtime_error("a message whose method is not a string");
        message.method = method->s();
        message.kind = id != nullptr ? Message::Kind::Request : Message::Kind::Notification;
        if (const LirnValue* params = value.find("params")) message.params = *params;
    } else if (id != nullptr) {
        message.kind = Message::Kind::Response;
        // An error object wins over a result when both are there. An error that is not a dict is
        // passed over, and the result is looked for instead.
        if (const LirnValue* error = value.find("error"); error != nullptr && error->is_dict()) {
            message.failed = true;
            const LirnValue* code = error->find("code");
            // A missing or non-numeric code becomes 0, so `failed` and not the code tells whether
            // the response is an error.
            message.error_code = code != nullptr && code->is_number() ? saturating_cast<int64_t>(code->number()) : 0;
            message.error_message = text_field(*error, "message");
        } else if (const LirnValue* result = value.find("result")) {
            message.result = *result;
        } else {
            throw std::runtime_error("a response with neither result nor error");
        }
    } else {
        throw std::runtime_error("a message with neither method nor id");
    }
    if (id != nullptr) {
        // Null passes for a response only, because a peer that could not read a request's id
        // answers with a null one. A method with a null id was classed as a request above and is
        // refused here.
        if (!id->is_number() && !id->is_string() && !(id->is_null() && message.kind == Message::Kind::Response)) {
            throw std::runtime_error("a message whose id is neither a number nor a string");
        }
        message.id = *id;
    }
    return message;
}

// One content part as text: text parts as they are, embedded text resources by their
// text, anything else named in brackets so the reader knows it was there.
std::string part_text(const LirnValue& part) {
    const std::string type = text_field(part, "type");
    if (type == "text") return text_field(part, "text");
    if (type == "resource") {
        const LirnValue* resource = part.find("resource");
        if (resource != nullptr && resource->find("text") != nullptr) return text_field(*resource, "text");
        // A resource without text, such as one holding binary data, is reduced to its uri.
        return "[resource " + (resource != nullptr ? text_field(*resource, "uri") : std::string()) + "]";
    }
    if (type == "resource_link") return "[resource link " + text_field(part, "uri") + "]";
    const std::string mime = text_field(part, "mimeType");
    // An image part with mimeType image/png reads [image image/png]; without a mimeType it reads
    // [image].
    return "[" + type + (mime.empty() ? "" : " " + mime) + "]";
}

}  // namespace

bool speaks_version(std::string_view version) {
    for (std::string_view known : kProtocolVersions) {
        if (known == version) return true;
    }
    return false;
}

std::string to_json(const LirnValue& value) { return json_stringify(value, 0); }

LirnValue from_json(const std::string& text) { return json_read_strict(text); }

// The whole text is read before anything is returned, so one bad item rejects its entire batch. An
// empty array gives an empty vector.
std::vector<Message> read_messages(const std::string& text) {
    LirnValue value;
    try {
        value = from_json(text);
    } catch (const std::runtime_error&) {
        // The message is a noun phrase because callers put a verb in front of it: "wrote " in the
        // transport, "received " in the server.
        throw std::runtime_error("something that is not JSON: " + excerpt(text));
    }
    std::vector<Message> messages;
    if (value.is_list()) {
        for (const LirnValue& item : value.items()) messages.push_back(read_message(item));
    } else {
        messages.push_back(read_message(value));
    }
    return messages;
}

// The id is written as a double, which holds integers exactly up to 2^53. Null params are written
// too, where notification_text leaves them out.
std::string request_text(int64_t id, std::string_view method, const LirnValue& params) {
    return to_json(dict({{"jsonrpc", LirnValue::make_string("2.0")},
                         {"id", LirnValue::make_number(static_cast<double>(id))},
                         {"method", LirnValue::make_string(std::string(method))},
                         {"params", params}}));
}

std::string notification_text(std::string_view method, const LirnValue& params) {
    LirnValue message = dict({{"jsonrpc", LirnValue::make_string("2.0")},
                              {"method", LirnValue::make_string(std::string(method))}});
    if (!params.is_null()) message.mut_entries().emplace("params", params);
    return to_json(message);
}

// The peer's id goes back as it came, number or string, since the peer matches the answer by it.
std::string result_text(const LirnValue& id, const LirnValue& result) {
    return to_json(dict({{"jsonrpc", LirnValue::make_string("2.0")}, {"id", id}, {"result", result}}));
}

std::string error_text(const LirnValue& id, int64_t code, const std::string& message) {
    LirnValue error = dict({{"code", LirnValue::make_number(static_cast<double>(code))},
                            {"message", LirnValue::make_string(message)}});
    return to_json(dict({{"jsonrpc", LirnValue::make_string("2.0")}, {"id", id}, {"error", std::move(error)}}));
}

// A line cut between pieces waits in line_. Fed "da" and then "ta: x\n\n", the first call returns
// nothing; the second completes the line "data: x", and the empty line after it releases the event
// "x".
std::vector<std::string> EventStreamReader::feed(std::string_view bytes) {
    std::vector<std::string> events;
    for (size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
        if (line_.empty()) {
            take_line(bytes.substr(0, end), events);
        } else {
            line_.append(bytes.substr(0, end));
            take_line(line_, events);
            line_.clear();
        }
    }
    line_.append(bytes);
    // Counting the unfinished line together with the data gathered so far stops an event that
    // never sends a newline from growing without bound.
    check_size(line_.size() + data_.size());
    return events;
}

std::vector<std::string> EventStreamReader::finish() {
    std::vector<std::string> events;
    // The exchange empties line_ and keeps its text in a temporary that lives until take_line
    // returns, so the view passed stays valid.
    if (!line_.empty()) take_line(std::string(std::exchange(line_, std::string())), events);
    take_line("", events);
    return events;
}

// An empty line ends the event. has_data_ is kept apart from data_ because a bare "data:" line is
// an event with empty data, while an empty line with no data before it yields nothing.
void EventStreamReader::take_line(std::string_view line, std::vector<std::string>& events) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
        if (has_data_) events.push_back(std::exchange(data_, std::string()));
        has_data_ = false;
        return;
    }
    if (line.substr(0, 5) != "data:") return;
    std::string_view value = line.substr(5);
    // Only one space belongs to the syntax; any further ones are data, so "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    check_size(data_.size());
}

void EventStreamReader::check_size(size_t bytes) const {
    if (bytes > max_event_bytes_) {
        throw std::runtime_error("an event larger than " + std::to_string(max_event_bytes_) + " bytes");
    }
}

LirnValue initialize_params() {
    return dict({{"protocolVersion", LirnValue::make_string(std::string(kProtocolVersions[0]))},
                 {"capabilities", LirnValue::make_dict()},
                 {"clientInfo", dict({{"name", LirnValue::make_string("lirn")},
                                      {"version", LirnValue::make_string("0.1.0")}})}});
}

// One nameless tool fails the whole page. next_cursor is assigned last, so it keeps its old value
// when this throws.
std::vector<ToolDefinition> read_tool_page(const LirnValue& result, std::string& next_cursor) {
    const LirnValue* tools = result.find("tools");
    if (tools == nullptr || !tools->is_list()) throw std::runtime_error("a tools/list result without a tools list");
    std::vector<ToolDefinition> definitions;
    for (const LirnValue& tool : tools->items()) {
        ToolDefinition definition;
        definition.name = text_field(tool, "name");
        if (definition.name.empty()) throw std::runtime_error("a tool without a name");
        definition.description = text_field(tool, "description");
        if (const LirnValue* schema = tool.find("inputSchema"); schema != nullptr && schema->is_dict()) {
            definition.parameters_json = to_json(*schema);
        }
        definitions.push_back(std::move(definition));
    }
    next_cursor = text_field(result, "nextCursor");
    return definitions;
}

CallOutcome read_call_result(const LirnValue& result) {
    CallOutcome outcome;
    const LirnValue* error = result.find("isError");
    // Only a real boolean true marks an error; the string "true" does not.
    outcome.is_error = error != nullptr && error->is_bool() && error->b();
    if (const LirnValue* structured = result.find("structuredContent"); structured != nullptr && !structured->is_null()) {
        outcome.structured = *structured;
    }
    const LirnValue* content = result.find("content");
    // Parts take precedence over structured content, which supplies the text only when the list is
    // missing, not a list or empty. With neither, the text stays empty.
    if (content != nullptr && content->is_list() && !content->items().empty()) {
        for (size_t i = 0; i < content->items().size(); ++i) {
            if (i > 0) outcome.text += '\n';
            outcome.text += part_text(content->items()[i]);
        }
    } else if (outcome.structured) {
        outcome.text = to_json(*outcome.structured);
    }
    return outcome;
}

LirnValue tool_entry(const ToolDefinition& definition) {
    LirnValue schema;
    try {
        schema = from_json(definition.parameters_json);
    } catch (const std::runtime_error&) {
        // A schema that does not parse is replaced by one accepting any object, so a single bad
        // definition does not make the whole tool list fail.
        schema = dict({{"type", LirnValue::make_string("object")}});
    }
    return dict({{"name", LirnValue::make_string(definition.name)},
                 {"description", LirnValue::make_string(definition.description)},
                 {"inputSchema", std::move(schema)}});
}

// read_call_result gets the same text and error mark back from this shape.
LirnValue call_result(const std::string& text, bool is_error) {
    LirnValue part = dict({{"type", LirnValue::make_string("text")}, {"text", LirnValue::make_string(text)}});
    return dict({{"content", LirnValue::make_list({std::move(part)})}, {"isError", LirnValue::make_bool(is_error)}});
}

std::string excerpt(std::string_view text) {
    constexpr size_t kLongest = 120;
    std::string out;
    // The cast matters where char is signed: bytes of 0x80 and up would compare as negative and
    // turn into spaces, spoiling UTF-8 text. Newlines do become spaces, which keeps an error
    // message on one line.
    for (char c : text.substr(0, kLongest)) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    if (text.size() > kLongest) out += "...";
    return "'" + out + "'";
}

}  // namespace lirn::mcp
