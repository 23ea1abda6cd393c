// Provider mappings of the `lirn` host: parsing `--provider`, the default names, record and replay wiring.
#include "providers/provider_setup.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "providers/cassette.h"
#include "providers/ollama_adapter.h"
#include "providers/openai_adapter.h"

namespace lirn {

namespace {

[[noreturn]] void bad_mapping(const std::string& text, const std::string& why) {
    throw std::invalid_argument("invalid --provider '" + url_for_display(text) + "': " + why);
}

bool is_env_name(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

void apply_mapping_option(ProviderMapping& mapping, const std::string& text, const std::string& option) {
    if (option == "concurrent") {
        mapping.concurrent = true;
    } else if (option.compare(0, 8, "key-env=") == 0) {
        if (mapping.kind != ProviderKind::OpenAI) bad_mapping(text, "key-env applies to openai providers only");
        mapping.key_env = option.substr(8);
        if (!is_env_name(mapping.key_env)) bad_mapping(text, "key-env needs an environment variable name");
    } else if (option.compare(0, 8, "timeout=") == 0) {
        char* end = nullptr;
        std::string value = option.substr(8);
        double seconds = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > HttpOptions::kMaxSeconds) {
            bad_mapping(text, "timeout must be a number of seconds above 0 and at most 3600");
        }
        mapping.timeout = seconds;
    } else {
        bad_mapping(text, "unknown option '" + option + "'");
    }
}

std::string from_environment(const std::string& flag, const char* variable, const char* fallback) {
    if (!flag.empty()) return flag;
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

ProviderPtr make_ollama(const std::string& name, const std::string& url, bool concurrent, double timeout) {
    OllamaSettings settings;
    settings.name = name;
    settings.base_url = url;
    settings.concurrent = concurrent;
    settings.timeout = timeout;
    return std::make_shared<OllamaAdapter>(std::move(settings));
}

ProviderPtr make_openai(const std::string& name, const std::string& url, const ProviderMapping* mapping) {
    OpenAISettings settings;
    settings.name = name;
    settings.base_url = url;
    if (mapping && !mapping->key_env.empty()) settings.key_env = mapping->key_env;
    const char* key = std::getenv(settings.key_env.c_str());
    // An unset default key is normal for local servers; a variable the user named must exist.
    if (mapping && !mapping->key_env.empty() && (!key || !*key)) {
        throw std::runtime_error("environment variable " + settings.key_env + " (key-env of provider '" + name +
                                 "') is not set");
    }
    settings.api_key = key ? key : "";
    if (mapping) {
        settings.concurrent = mapping->concurrent;
        settings.timeout = mapping->timeout;
    }
    return std::make_shared<OpenAIAdapter>(std::move(settings));
}

}  // namespace

ProviderMapping parse_provider_mapping(const std::string& text) {
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) bad_mapping(text, "expected NAME=ollama:URL or NAME=openai:URL");
    ProviderMapping mapping;
    mapping.name = text.substr(0, equals);
    std::vector<std::string> parts = split(text.substr(equals + 1), ',');
    const std::string& target = parts[0];
    size_t colon = target.find(':');
    std::string kind = target.substr(0, colon);
    if (kind == "ollama") {
        mapping.kind = ProviderKind::Ollama;
    } else if (kind == "openai") {
        mapping.kind = ProviderKind::OpenAI;
    } else {
        bad_mapping(text, "the adapter must be ollama or openai");
    }
    if (colon != std::string::npos) {
        mapping.url = target.substr(colon + 1);
        if (mapping.url.compare(0, 7, "http://") != 0 && mapping.url.compare(0, 8, "https://") != 0) {
            bad_mapping(text, "the URL must start with http:// or https://");
        }
        if (url_for_display(mapping.url) != mapping.url) {
            bad_mapping(text, "the URL must not hold credentials; give a key with key-env");
        }
    }
    for (size_t i = 1; i < parts.size(); ++i) apply_mapping_option(mapping, text, parts[i]);
    return mapping;
}

std::vector<ProviderPtr> network_providers(const ProviderSetup& setup) {
    std::string ollama_url = from_environment(setup.ollama_url, "LIRN_OLLAMA_URL", kDefaultOllamaUrl);
    std::string openai_url = from_environment(setup.openai_url, "LIRN_OPENAI_URL", kDefaultOpenAIUrl);
    std::vector<ProviderPtr> providers{make_ollama("ollama", ollama_url, false, kDefaultProviderTimeout),
                                       make_openai("openai", openai_url, nullptr)};
    for (const ProviderMapping& mapping : setup.mappings) {
        if (mapping.kind == ProviderKind::Ollama) {
            providers.push_back(make_ollama(mapping.name, mapping.url.empty() ? ollama_url : mapping.url, mapping.concurrent, mapping.timeout));
        } else {
            providers.push_back(make_openai(mapping.name, mapping.url.empty() ? openai_url : mapping.url, &mapping));
        }
    }
    return providers;
}

std::vector<ProviderPtr> recording_providers(const std::vector<ProviderPtr>& providers, const std::string& path) {
    auto writer = std::make_shared<CassetteWriter>(path);
    std::vector<ProviderPtr> wrapped;
    for (const ProviderPtr& provider : providers) wrapped.push_back(std::make_shared<RecordingProvider>(provider, writer));
    return wrapped;
}

std::vector<ProviderPtr> replay_providers(const std::vector<std::string>& names, const std::string& path,
                                          std::ostream& warnings) {
    std::shared_ptr<Cassette> cassette = Cassette::load(path);
    for (const std::string& warning : cassette->warnings()) warnings << "lirn: warning: " << warning << "\n";
    std::set<std::string> all(names.begin(), names.end());
    for (const std::string& name : cassette->providers()) all.insert(name);
    std::vector<ProviderPtr> providers;
    for (const std::string& name : all) providers.push_back(std::make_shared<ReplayProvider>(name, cassette));
    return providers;
}

}  // namespace lirn
