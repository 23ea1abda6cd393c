// Adapter for an Ollama server: one POST to /api/chat per model call, streamed only when asked.
#pragma once

#include <string>

#include "core/provider_adapter.h"
#include "providers/provider_http.h"

namespace lirn {

constexpr const char* kDefaultOllamaUrl = "http://127.0.0.1:11434";

struct OllamaSettings {
    std::string name = "ollama";     // the provider name scripts use
    std::string base_url = kDefaultOllamaUrl;
    bool concurrent = false;         // whether the server takes several calls at once
    double timeout = kDefaultProviderTimeout;
    int32_t retries = 4;
    int32_t max_in_flight = 0;       // with `concurrent`: at most this many calls at once; 0: no cap
};

class OllamaAdapter : public IProviderAdapter {
public:
    explicit OllamaAdapter(OllamaSettings settings)
        : settings_(std::move(settings)), transport_({settings_.retries, settings_.max_in_flight, ""}) {}
    std::string provider_name() const override { return settings_.name; }
    LLMResponse complete(const LLMRequest& request) override;
    // Asks the server for its model list, with a short time-out of its own.
    bool is_available() const override;
    bool supports_concurrent_requests() const override { return settings_.concurrent; }
    int64_t retries() const override { return transport_.retries(); }

private:
    OllamaSettings settings_;
    ModelTransport transport_;
};

// The JSON body of /api/chat for `request`.
std::string ollama_chat_body(const LLMRequest& request);

// The answer of /api/chat (from `url`) as a response; `elapsed_ms` stands in for a missing total_duration.
// The calls it asks for are read only when the request offered tools; otherwise asking for
// one without any text is an error.
LLMResponse ollama_response(const LirnValue& answer, const std::string& url, double elapsed_ms, bool tools_offered);

}  // namespace lirn
