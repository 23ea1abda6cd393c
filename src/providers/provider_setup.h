// Which adapter serves which provider name in the `lirn` host, and how record and replay wrap them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/provider_adapter.h"
#include "providers/provider_http.h"

namespace lirn {

enum class ProviderKind { Ollama, OpenAI };

// One `--provider NAME=KIND:URL[,OPTION]...` mapping; docs/providers.md lists the options.
struct ProviderMapping {
    std::string name;
    ProviderKind kind = ProviderKind::Ollama;
    std::string url;       // empty: the kind's default base URL
    std::string key_env;   // empty: OPENAI_API_KEY (openai only)
    bool concurrent = false;
    int32_t max_in_flight = 0;  // concurrent=N; 0: no cap
    double timeout = kDefaultProviderTimeout;
    int32_t retries = 4;
    std::string max_tokens_field = "max_tokens";  // openai only
    bool json_mode = true;                        // openai only
};

// Parses the text after `--provider`; throws std::invalid_argument with a message for the user.
ProviderMapping parse_provider_mapping(const std::string& text);

struct ProviderSetup {
    std::string ollama_url;  // --ollama-url; empty: LIRN_OLLAMA_URL, then the default
    std::string openai_url;  // --openai-url; empty: LIRN_OPENAI_URL, then the default
    std::vector<ProviderMapping> mappings;
};

// The network adapters: `ollama` and `openai` by default, then each mapping, a later
// registration of a name replacing an earlier one. Reads API keys from the environment;
// throws std::runtime_error when a key variable named with key-env is not set.
std::vector<ProviderPtr> network_providers(const ProviderSetup& setup);

// The base URL of the default `ollama` name: --ollama-url, else LIRN_OLLAMA_URL, else the default.
std::string ollama_base_url(const ProviderSetup& setup);

// What a host connects a script to: its model providers, and the tap of its own HTTP
// exchanges (http-> calls, embedding requests); no tap: straight to the network.
struct HostConnections {
    std::vector<ProviderPtr> providers;
    std::shared_ptr<HttpTap> http_tap;
};

// `providers` with each one recording into the cassette at `path` (opened for appending),
// and a tap recording the HTTP exchanges into the same file.
HostConnections recording_connections(const std::vector<ProviderPtr>& providers, const std::string& path);
std::vector<ProviderPtr> recording_providers(const std::vector<ProviderPtr>& providers, const std::string& path);

// Replay adapters reading the cassette at `path`, one for each of `names` and for every
// provider the cassette holds answers for, and a tap answering the HTTP exchanges from it.
// What loading skipped is written to `warnings`.
HostConnections replay_connections(const std::vector<std::string>& names, const std::string& path,
                                   std::ostream& warnings);
std::vector<ProviderPtr> replay_providers(const std::vector<std::string>& names, const std::string& path,
                                          std::ostream& warnings);

}  // namespace lirn
