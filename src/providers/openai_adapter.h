// Adapter for OpenAI-compatible servers: one POST to /chat/completions per model call, streamed only when asked.
#pragma once

#include <string>

#include "core/provider_adapter.h"
#include "providers/provider_http.h"

namespace lirn {

constexpr const char* kDefaultOpenAIUrl = "https://api.openai.com/v1";
constexpr const char* kDefaultKeyEnv = "OPENAI_API_KEY";

struct OpenAISettings {
    std::string name = "openai";     // the provider name scripts use
    std::string base_url = kDefaultOpenAIUrl;
    std::string key_env = kDefaultKeyEnv;  // named in messages; the key itself never is
    std::string api_key;             // empty: no Authorization header (local servers)
    bool concurrent = false;
    double timeout = kDefaultProviderTimeout;
    int32_t retries = 4;
    int32_t max_in_flight = 0;       // with `concurrent`: at most this many calls at once; 0: no cap
    std::string max_tokens_field = "max_tokens";  // newer models want "max_completion_tokens"
    bool json_mode = true;           // ask for a JSON object when the task reads JSON
};

class OpenAIAdapter : public IProviderAdapter {
public:
    explicit OpenAIAdapter(OpenAISettings settings)
        : settings_(std::move(settings)),
          transport_({settings_.retries, settings_.max_in_flight, settings_.api_key}) {}
    std::string provider_name() const override { return settings_.name; }
    // Every text that leaves here, answer or error, has the key blanked out.
    LLMResponse complete(const LLMRequest& request) override;
    bool is_available() const override { return true; }
    bool supports_concurrent_requests() const override { return settings_.concurrent; }
    int64_t retries() const override { return transport_.retries(); }

private:
    LLMResponse exchange(const LLMRequest& request);

    OpenAISettings settings_;
    ModelTransport transport_;
};

// The JSON body of /chat/completions for `request` under `settings` (it never holds the key).
std::string openai_chat_body(const LLMRequest& request, const OpenAISettings& settings);

// The answer of /chat/completions (from `url`) as a response. The calls it asks for are read
// only when the request offered tools; otherwise asking for one is an error.
LLMResponse openai_response(const LirnValue& answer, const std::string& url, double elapsed_ms, bool tools_offered);

}  // namespace lirn
