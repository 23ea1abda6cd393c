// The interface between the runtime and language-model providers.
//
// The runtime holds no vendor code: a host registers adapters under provider
// names, and tasks reach models only through them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/execution_control.h"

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

// One turn of a conversation. Tool rounds add two kinds: an "assistant" turn carrying the
// calls the model asked for, and a "tool" turn carrying one call's result.
struct ConversationTurn {
    std::string role;
    std::string content;
    uint64_t timestamp = 0;  // opaque to the runtime; model calls leave it 0
    std::vector<ToolCall> tool_calls = {};  // an assistant turn's requested calls
    std::string tool_call_id = {};          // a tool turn: the call it answers
    std::string tool_name = {};
};

// One try of a request at a model service, as the transport reports it when the try ends.
struct ModelAttempt {
    int32_t number = 1;        // 1 for the first try
    int64_t elapsed_ns = 0;    // the exchange itself, without the wait after it
    long status = 0;           // the HTTP status; 0 when no answer came
    std::string failure;       // empty when the try got an answer
    double wait_seconds = -1;  // the pause before the next try; -1 when none follows
};

// The model settings an agent names, sent with each of its requests. Which optional
// settings the script named is noted so that only those are sent, and a service's own
// defaults (a Modelfile's options, a model's output limit) hold for the rest.
struct ModelSettings {
    double temperature = 0.7;
    int32_t max_tokens = 4096;
    int32_t num_ctx = 0;
    int32_t num_gpu = -1;
    int32_t num_thread = 0;
    int32_t main_gpu = 0;
    int32_t num_batch = 0;
    bool f16_kv = true;
    bool low_vram = false;
    bool gpu_fallback = false;
    std::string device;  // the script's `compute` setting: "auto", "cpu", "gpu" or empty
    bool has_temperature = false;
    bool has_max_tokens = false;
    bool has_main_gpu = false;
    bool has_f16_kv = false;
    bool has_low_vram = false;
    bool has_seed = false;
    int64_t seed = 0;
    bool has_top_p = false;
    double top_p = 1;
    std::vector<std::string> stop;  // empty: none named
};

struct LLMRequest {
    std::string provider;
    std::string model;
    std::vector<ConversationTurn> messages;
    // The tools the model may call; none: a plain request, and a tool call in the answer is an error.
    std::vector<ToolDefinition> tools;
    ModelSettings settings;
    // The caller's deadline and cancellation; adapters check it while they wait.
    std::shared_ptr<const ExecutionControl> control;
    bool json_mode = false;  // the task reads the answer with output=json
    // Where an adapter reports what the caller should log, such as a retry and its reason.
    std::function<void(const std::string&)> notice;
    // Told of every try at the service as it ends, so the caller can trace retries.
    std::function<void(const ModelAttempt&)> attempt_ended;
    // When set, the adapter asks for the answer as a stream and passes each piece of its text
    // here as it arrives; the response still carries the whole answer. Unset: one plain answer.
    std::function<void(const std::string& piece)> on_text;
    // Who asks, for messages only: neither is sent nor part of the request's identity.
    std::string agent;
    std::string task;
};

struct LLMResponse {
    std::string text;
    int32_t aux_count = 0;
    int32_t tokens = 0;  // prompt and answer together
    double latency_ms = 0;
    std::string finish_reason;
    // The prompt's and the answer's share apart, where the service reports them; 0 otherwise.
    int32_t input_tokens = 0;
    int32_t output_tokens = 0;
    // The calls the model asked for instead of answering; only when the request offered tools.
    std::vector<ToolCall> tool_calls;
};

class IProviderAdapter {
public:
    virtual ~IProviderAdapter() = default;
    virtual std::string provider_name() const = 0;
    // Performs one model call; failures are exceptions derived from std::exception.
    virtual LLMResponse complete(const LLMRequest& request) = 0;
    virtual bool is_available() const = 0;
    // When false, the runtime lets one thread at a time into complete().
    virtual bool supports_concurrent_requests() const { return false; }
    // How many times the adapter has retried a request after a transient failure.
    virtual int64_t retries() const { return 0; }
};

using ProviderPtr = std::shared_ptr<IProviderAdapter>;

}  // namespace lirn
