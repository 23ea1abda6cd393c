// OpenAI-compatible adapter: chat completions with a bearer key that stays in the header.
#include "providers/openai_adapter.h"

#include <cmath>
#include <stdexcept>

#include "modules/json.h"
#include "providers/model_stream.h"

namespace lirn {

namespace {

LirnValue as_text(const std::string& value) { return LirnValue::make_string(value); }

// {"role": "assistant", "content": null, "tool_calls": [...]} with the arguments as JSON text,
// or {"role": "tool", "tool_call_id", "content"}.
LirnValue openai_tool_turn(const ConversationTurn& turn) {
    // A tool result is linked to its request by tool_call_id, so the id must go back exactly as
    // the model sent it. All other turns that reach here carry tool calls, since messages_value
    // sends only those two kinds to this writer.
    if (turn.role == "tool") {
        return LirnValue::make_dict(
            {{"role", as_text("tool")}, {"tool_call_id", as_text(turn.tool_call_id)}, {"content", as_text(turn.content)}});
    }
    LirnValue calls = LirnValue::make_list();
    for (const ToolCall& call : turn.tool_calls) {
        // The arguments go in as a JSON string, not as a nested object: {"x":1} is sent as the
        // text "{\"x\":1}". That is the form requested_calls stores, so a model's call can be
        // replayed without parsing it.
        LirnValue function = LirnValue::make_dict({{"name", as_text(call.name)}, {"arguments", as_text(call.arguments_json)}});
        calls.mut_items().push_back(
            LirnValue::make_dict({{"id", as_text(call.id)}, {"type", as_text("function")}, {"function", std::move(function)}}));
    }
    // Empty content becomes null rather than "", so a turn that only calls tools claims no text.
    return LirnValue::make_dict({
        {"role", as_text(turn.role)},
        {"content", turn.content.empty() ? LirnValue() : as_text(turn.content)},
        {"tool_calls", std::move(calls)},
    });
}

}  // namespace

// Builds the body in two steps: the model and messages that each request has, then optional
// fields. An option the request leaves unset gets no key at all, so the server's own default
// applies instead of a zero sent by accident.
std::string openai_chat_body(const LLMRequest& request, const OpenAISettings& settings) {
    LirnValue body = LirnValue::make_dict({
        {"model", LirnValue::make_string(request.model)},
        {"messages", messages_value(request, openai_tool_turn)},
    });
    // A reference into `body`, so the assignments below change the value that is stringified at
    // the end.
    auto& entries = body.mut_entries();
    if (!request.tools.empty()) entries["tools"] = tools_value(request.tools);
    // JSON has no way to write NaN or infinity, so a temperature that is not finite is left out,
    // as is top_p below.
    if (request.settings.has_temperature && std::isfinite(request.settings.temperature)) {
        entries["temperature"] = LirnValue::make_number(request.settings.temperature);
    }
    // The key itself comes from the settings, because servers differ in the name they accept for
    // this limit.
    if (request.settings.has_max_tokens) entries[settings.max_tokens_field] = LirnValue::make_number(request.settings.max_tokens);
    if (request.settings.has_seed) entries["seed"] = LirnValue::make_number(static_cast<double>(request.settings.seed));
    if (request.settings.has_top_p && std::isfinite(request.settings.top_p)) entries["top_p"] = LirnValue::make_number(request.settings.top_p);
    if (!request.settings.stop.empty()) entries["stop"] = text_list(request.settings.stop);
    if (request.json_mode && settings.json_mode) {
        entries["response_format"] = LirnValue::make_dict({{"type", LirnValue::make_string("json_object")}});
    }
    // A text callback is what turns streaming on; exchange tests the same field to choose how the
    // answer is read. A streamed answer carries token counts only when include_usage asks for
    // them, and openai_response needs them.
    if (request.on_text) {
        entries["stream"] = LirnValue::make_bool(true);
        entries["stream_options"] = LirnValue::make_dict({{"include_usage", LirnValue::make_bool(true)}});
    }
    return json_stringify(body);
}

namespace {

// Null means the field is missing or not a string; an empty string still gives a pointer. The
// pointer refers into `dict`, so it must not be used after that value is changed or destroyed.
const std::string* string_field(const LirnValue& dict, const std::string& key) {
    const LirnValue* field = dict.find(key);
    return field && field->is_string() ? &field->s() : nullptr;
}

// A message that carries no text: a refusal, or a request to run tools when none were offered.
[[noreturn]] void no_text(const LirnValue& message, const std::string& refusal, const std::string& url) {
    // The refusal is tested first because it is the model's own explanation and says more than the
    // messages below.
    if (!refusal.empty()) throw std::runtime_error("the model refused: " + refusal);
    const LirnValue* calls = message.find("tool_calls");
    if (calls && calls->is_list() && !calls->items().empty()) {
        const LirnValue* function = calls->items()[0].find("function");
        const std::string* name = function ? string_field(*function, "name") : nullptr;
        throw std::runtime_error("the model asked to call the tool '" + (name ? *name : std::string("?")) +
                                 "'; tool calls are not supported");
    }
    malformed_answer(url, "no message content in the first choice");
}

// The text of a message: its content as one text, or the text parts of a content list joined.
std::string message_text(const LirnValue& message, const std::string& url) {
    // Content given as a plain string is returned at once, even when it is empty. Otherwise the
    // parts decide, and no_text throws when none of them holds text.
    const LirnValue* content = message.find("content");
    const std::string* refusal = string_field(message, "refusal");
    if (content && content->is_string()) return content->s();
    // Refusal parts are added to a refusal given on the message itself, so no_text can report
    // both.
    std::string text, refused = refusal ? *refusal : "";
    // Kept apart from text.empty(): a list with one part whose text is "" is a valid empty answer,
    // while a list without text parts is an error.
    bool has_text = false;
    if (content && content->is_list()) {
        for (const LirnValue& part : content->items()) {
            if (const std::string* piece = string_field(part, "text")) {
                text += *piece;
                has_text = true;
            } else if (const std::string* refusal_part = string_field(part, "refusal")) {
                refused += *refusal_part;
            }
        }
    }
    // Text wins over refusal: the parts "a", a refusal and "b" give "ab", and the refusal is not
    // reported.
    if (!has_text) no_text(message, refused, url);
    return text;
}

// The calls of `message.tool_calls`: [{id, type, function: {name, arguments}}], where the
// arguments are JSON text (an object some servers send is taken as its text).
std::vector<ToolCall> requested_calls(const LirnValue& message, const std::string& url) {
    std::vector<ToolCall> calls;
    const LirnValue* list = message.find("tool_calls");
    // No list means no calls, which sends openai_response on to look for text.
    if (!list || !list->is_list()) return calls;
    for (const LirnValue& item : list->items()) {
        const LirnValue* function = item.find("function");
        const std::string* name = function ? string_field(*function, "name") : nullptr;
        // A call without a name cannot be run, so one such entry fails the whole answer rather
        // than being skipped. Past this line `function` is known to be non-null.
        if (!name) malformed_answer(url, "a tool call without a function name");
        ToolCall call;
        call.name = *name;
        if (const std::string* id = string_field(item, "id")) call.id = *id;
        const LirnValue* arguments = function->find("arguments");
        // Missing or null arguments become "{}", a string is kept unchanged and unchecked, and
        // another kind of value is written out as JSON. Invalid JSON in the string therefore does
        // not fail here.
        call.arguments_json = !arguments || arguments->is_null() ? "{}"
                              : arguments->is_string()           ? arguments->s()
                                                                 : json_stringify(*arguments);
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace

// Text, calls and finish reason come from the first choice alone. Missing structure throws, while
// missing usage or finish_reason just leaves the response's defaults.
LLMResponse openai_response(const LirnValue& answer, const std::string& url, double elapsed_ms, bool tools_offered) {
    const LirnValue* choices = answer.find("choices");
    if (!choices || !choices->is_list() || choices->items().empty()) malformed_answer(url, "no choices");
    const LirnValue& first = choices->items()[0];
    const LirnValue* message = first.find("message");
    if (!message || !message->is_dict()) malformed_answer(url, "no message in the first choice");
    LLMResponse response;
    if (tools_offered) response.tool_calls = requested_calls(*message, url);
    // Without calls the answer must hold text, so message_text may throw. With calls text is
    // optional and taken only when content is a plain string.
    if (response.tool_calls.empty()) {
        response.text = message_text(*message, url);
    } else if (const std::string* content = string_field(*message, "content")) {
        response.text = *content;
    }
    response.aux_count = saturating_cast<int32_t>(static_cast<double>(choices->items().size()));
    const LirnValue* usage = answer.find("usage");
    if (usage && usage->is_dict()) {
        response.input_tokens = count_field(*usage, "prompt_tokens");
        response.output_tokens = count_field(*usage, "completion_tokens");
        response.tokens = count_field(*usage, "total_tokens");
        // Fills in a total the server left out: 12 prompt and 30 completion tokens give 42. The
        // sum is made in double because two large int32_t counts could overflow before the cast.
        if (response.tokens == 0) {
            response.tokens = saturating_cast<int32_t>(static_cast<double>(response.input_tokens) + response.output_tokens);
        }
    }
    response.latency_ms = elapsed_ms;
    const LirnValue* reason = first.find("finish_reason");
    if (reason && reason->is_string()) response.finish_reason = reason->s();
    return response;
}

// Wraps exchange so that results and errors pass through redact. An interruption is caught first
// and rethrown unchanged, so callers can still tell it from a failure; other standard exceptions
// come out as std::runtime_error.
LLMResponse OpenAIAdapter::complete(const LLMRequest& request) {
    try {
        LLMResponse response = exchange(request);
        response.text = redact(response.text, settings_.api_key);
        response.finish_reason = redact(response.finish_reason, settings_.api_key);
        return response;
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::exception& error) {
        // A server may quote the Authorization header back in an error body.
        throw std::runtime_error(redact(error.what(), settings_.api_key));
    }
}

LLMResponse OpenAIAdapter::exchange(const LLMRequest& request) {
    // Checked before any work, so a run that has already been stopped sends no request.
    if (request.control) request.control->check();
    std::string url = join_url(settings_.base_url, "chat/completions");
    HttpOptions options;
    options.timeout = settings_.timeout;
    add_request_header(options, "Content-Type", "application/json");
    add_request_header(options, "Accept", request.on_text ? "text/event-stream" : "application/json");
    if (!settings_.api_key.empty()) {
        // Plain HTTP would hand the key to everyone on the path; only loopback is exempt.
        if (url.compare(0, 8, "https://") != 0 && !is_loopback_url(url)) {
            throw std::runtime_error("refusing to send the key from " + settings_.key_env + " over plain HTTP to " +
                                     url_for_display(url) +
                                     "; use https");
        }
        // The header error is replaced by one that names the variable the key came from, so the
        // message tells the user what to correct without quoting the value.
        try {
            add_request_header(options, "Authorization", "Bearer " + settings_.api_key);
        } catch (const std::runtime_error&) {
            throw std::runtime_error("the key in " + settings_.key_env + " is not a valid header value");
        }
    }
    // The clock starts before the transport call, so the latency includes retries and the waits
    // between them.
    int64_t start = ExecutionControl::now_ns();
    LirnValue answer;
    if (request.on_text) {
        // The lambdas capture the request and the stream by reference, which works because
        // post_stream returns only after the transfer has ended.
        OpenAIStream stream([&](const std::string& piece) { request.on_text(redact(piece, settings_.api_key)); });
        transport_.post_stream(url, openai_chat_body(request, settings_), options, request,
                               [&](const std::string& bytes) { stream.feed(bytes); });
        // The stream assembles a value that openai_response reads just like an unstreamed answer,
        // so both paths share the checks below.
        answer = stream.answer(url);
    } else {
        answer = transport_.post_json(url, openai_chat_body(request, settings_), options, request);
    }
    double elapsed_ms = static_cast<double>(ExecutionControl::now_ns() - start) / 1e6;
    return openai_response(answer, url, elapsed_ms, !request.tools.empty());
}

}  // namespace lirn
