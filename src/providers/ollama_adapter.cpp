// Ollama adapter: request settings to Ollama's options, its answer fields back to a response.
#include "providers/ollama_adapter.h"

#include <cmath>

#include "modules/json.h"
#include "providers/model_stream.h"

namespace lirn {

namespace {

// How long is_available() waits for the server.
constexpr double kProbeSeconds = 2;

LirnValue number(double value) { return LirnValue::make_number(value); }

// Ollama's options: only the settings the agent named, so the Modelfile's defaults hold for
// the rest. The hardware settings count as named when set away from their "unset" values.
LirnValue ollama_options(const LLMRequest& request) {
    // Each entry is added only under its own condition, so an untouched request gives an empty
    // dict, which ollama_chat_body then leaves out of the body.
    LirnValue options = LirnValue::make_dict();
    auto& entries = options.mut_entries();
    // JSON has no way to write NaN or infinity, so a temperature that isn't finite is left out as
    // if unset; top_p gets the same check.
    if (request.settings.has_temperature && std::isfinite(request.settings.temperature)) entries["temperature"] = number(request.settings.temperature);
    if (request.settings.has_max_tokens) entries["num_predict"] = number(request.settings.max_tokens);
    if (request.settings.has_seed) entries["seed"] = number(static_cast<double>(request.settings.seed));
    if (request.settings.has_top_p && std::isfinite(request.settings.top_p)) entries["top_p"] = number(request.settings.top_p);
    if (!request.settings.stop.empty()) entries["stop"] = text_list(request.settings.stop);
    if (request.settings.num_ctx > 0) entries["num_ctx"] = number(request.settings.num_ctx);
    // Zero is a real choice here, asking for no layers on the GPU, so only a negative value means
    // unset. For num_ctx, num_thread and num_batch zero itself means unset.
    if (request.settings.num_gpu >= 0) entries["num_gpu"] = number(request.settings.num_gpu);
    if (request.settings.num_thread > 0) entries["num_thread"] = number(request.settings.num_thread);
    // GPU numbers start at 0, so no value could stand for "unset" without a separate flag.
    if (request.settings.has_main_gpu) entries["main_gpu"] = number(request.settings.main_gpu);
    if (request.settings.num_batch > 0) entries["num_batch"] = number(request.settings.num_batch);
    if (request.settings.has_f16_kv) entries["f16_kv"] = LirnValue::make_bool(request.settings.f16_kv);
    if (request.settings.has_low_vram) entries["low_vram"] = LirnValue::make_bool(request.settings.low_vram);
    return options;
}

LirnValue as_text(const std::string& value) { return LirnValue::make_string(value); }

// {"role": "assistant", "content", "tool_calls": [{"function": {"name", "arguments"}}]} with
// the arguments as an object, or {"role": "tool", "content", "tool_name"}: Ollama has no call ids.
LirnValue ollama_tool_turn(const ConversationTurn& turn) {
    // With no call id to send, the tool's name is what ties this result to its call.
    if (turn.role == "tool") {
        return LirnValue::make_dict(
            {{"role", as_text("tool")}, {"content", as_text(turn.content)}, {"tool_name", as_text(turn.tool_name)}});
    }
    LirnValue calls = LirnValue::make_list();
    for (const ToolCall& call : turn.tool_calls) {
        LirnValue function = LirnValue::make_dict({{"name", as_text(call.name)}, {"arguments", arguments_value(call)}});
        calls.mut_items().push_back(LirnValue::make_dict({{"function", std::move(function)}}));
    }
    return LirnValue::make_dict(
        {{"role", as_text(turn.role)}, {"content", as_text(turn.content)}, {"tool_calls", std::move(calls)}});
}

// The calls of `message.tool_calls`: [{function: {name, arguments}}], the arguments an object.
std::vector<ToolCall> requested_calls(const LirnValue& message, const std::string& url) {
    std::vector<ToolCall> calls;
    const LirnValue* list = message.find("tool_calls");
    // A missing list, or a value that isn't a list, means the model asked for no calls; that is a
    // normal answer and not an error.
    if (!list || !list->is_list()) return calls;
    for (const LirnValue& item : list->items()) {
        const LirnValue* function = item.find("function");
        const LirnValue* name = function ? function->find("name") : nullptr;
        // One nameless call fails the whole answer, so a caller never gets just part of the calls
        // the model asked for.
        if (!name || !name->is_string()) malformed_answer(url, "a tool call without a function name");
        ToolCall call;
        call.name = name->s();
        if (const LirnValue* id = item.find("id"); id && id->is_string()) call.id = id->s();
        const LirnValue* arguments = function->find("arguments");
        // ToolCall holds its arguments as JSON text, so three forms are brought to one: missing or
        // null becomes "{}", a string is taken as it stands, and an object such as {"city":
        // "Rome"} is written out as text.
        call.arguments_json = !arguments || arguments->is_null() ? "{}"
                              : arguments->is_string()           ? arguments->s()
                                                                 : json_stringify(*arguments);
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace

// The stream flag follows on_text, the same test by which complete() picks its reader; the two
// must agree, or JSON lines would be read as one plain answer or the reverse.
std::string ollama_chat_body(const LLMRequest& request) {
    LirnValue body = LirnValue::make_dict({
        {"model", LirnValue::make_string(request.model)},
        {"messages", messages_value(request, ollama_tool_turn)},
        {"stream", LirnValue::make_bool(static_cast<bool>(request.on_text))},
    });
    if (!request.tools.empty()) body.mut_entries()["tools"] = tools_value(request.tools);
    LirnValue options = ollama_options(request);
    if (!options.entries().empty()) body.mut_entries()["options"] = std::move(options);
    if (request.json_mode) body.mut_entries()["format"] = LirnValue::make_string("json");
    return json_stringify(body);
}

// Reads a plain answer and one assembled by OllamaStream alike. The text must be a string but may
// be empty, as it can be when the model only calls tools.
LLMResponse ollama_response(const LirnValue& answer, const std::string& url, double elapsed_ms, bool tools_offered) {
    const LirnValue* message = answer.find("message");
    const LirnValue* content = message ? message->find("content") : nullptr;
    if (!content || !content->is_string()) {
        // The error is looked at only once content is missing, so that the service's own message
        // is reported in place of a general one. In a streamed answer, OllamaStream has already
        // caught it.
        const LirnValue* error = answer.find("error");
        if (error && error->is_string()) throw std::runtime_error("error from " + url_for_display(url) + ": " + error->s());
        malformed_answer(url, "no message content");
    }
    LLMResponse response;
    const LirnValue* calls = message->find("tool_calls");
    if (tools_offered) {
        // Text and calls are both kept when tools were offered, since an answer may hold the two
        // together.
        response.tool_calls = requested_calls(*message, url);
    } else if (content->s().empty() && calls && calls->is_list() && !calls->items().empty()) {
        const LirnValue* function = calls->items()[0].find("function");
        const LirnValue* name = function ? function->find("name") : nullptr;
        throw std::runtime_error("the model asked to call the tool '" + (name && name->is_string() ? name->s() : "?") +
                                 "'; tool calls are not supported");
    }
    response.text = content->s();
    response.aux_count = 1;
    response.input_tokens = count_field(answer, "prompt_eval_count");
    response.output_tokens = count_field(answer, "eval_count");
    // The cast of the first operand makes the addition run in double, so two large counts can't
    // overflow an integer before the sum is narrowed: 2000000000 + 2000000000 reaches
    // saturating_cast as 4000000000.
    response.tokens = saturating_cast<int32_t>(static_cast<double>(response.input_tokens) + response.output_tokens);
    const LirnValue* duration = answer.find("total_duration");  // nanoseconds
    bool has_duration = duration && duration->is_number() && std::isfinite(duration->number()) && duration->number() >= 0;
    // The server's own figure is preferred: 2500000000 ns becomes 2500 ms. A missing, negative or
    // non-finite duration falls back to the time measured by complete().
    response.latency_ms = has_duration ? duration->number() / 1e6 : elapsed_ms;
    const LirnValue* reason = answer.find("done_reason");
    const LirnValue* done = answer.find("done");
    // A given done_reason wins; "stop" is filled in only when the answer says it's done without
    // saying why. With neither, finish_reason keeps its default.
    if (reason && reason->is_string()) {
        response.finish_reason = reason->s();
    } else if (done && done->is_bool() && done->b()) {
        response.finish_reason = "stop";
    }
    return response;
}

LLMResponse OllamaAdapter::complete(const LLMRequest& request) {
    // Checked before any work, so a request already interrupted never reaches the server.
    if (request.control) request.control->check();
    std::string url = join_url(settings_.base_url, "api/chat");
    HttpOptions options;
    options.timeout = settings_.timeout;
    add_request_header(options, "Content-Type", "application/json");
    add_request_header(options, "Accept", request.on_text ? "application/x-ndjson" : "application/json");
    // The clock spans building the body, the exchange and reading the answer, and serves only as
    // the fallback latency.
    int64_t start = ExecutionControl::now_ns();
    LirnValue answer;
    if (request.on_text) {
        OllamaStream stream(request.on_text);
        // The callback holds stream by reference, and answer() may be asked only after post_stream
        // returns, when all the bytes have been fed. An error sent inside the stream is thrown
        // there, not while reading.
        transport_.post_stream(url, ollama_chat_body(request), options, request,
                               [&](const std::string& bytes) { stream.feed(bytes); });
        answer = stream.answer(url);
    } else {
        answer = transport_.post_json(url, ollama_chat_body(request), options, request);
    }
    double elapsed_ms = static_cast<double>(ExecutionControl::now_ns() - start) / 1e6;
    return ollama_response(answer, url, elapsed_ms, !request.tools.empty());
}

// Asks for the model list as a cheap probe that runs no model. Any status but 200 counts as
// unavailable, as does a failure or a timeout, which is caught here so that the caller gets a
// plain false.
bool OllamaAdapter::is_available() const {
    HttpOptions options;
    options.timeout = kProbeSeconds;
    try {
        HttpResponse response = http_request(HttpMethod::Get, join_url(settings_.base_url, "api/tags"), "", options,
                                             ExecutionControl());
        return response.status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace lirn
