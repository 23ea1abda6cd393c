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

// Every refusal of a mapping ends here, so parsing code can carry on after a call without a
// return. The text goes through url_for_display before it is echoed, because a mapping can carry a
// URL.
[[noreturn]] void bad_mapping(const std::string& text, const std::string& why) {
    throw std::invalid_argument("invalid --provider '" + url_for_display(text) + "': " + why);
}

// Compares against ASCII ranges, so the locale has no say. "MY_KEY2" passes; "2KEY", "my-key" and
// an empty name fail. The max-tokens-field option uses the same test for its field name.
bool is_env_name(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. The parser relies on this when it reads parts[0] unchecked.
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

// Retries beyond this would keep a task waiting for many minutes.
constexpr int32_t kMaxRetries = 20;
constexpr int32_t kMaxInFlight = 1024;

// `value` as a whole number from `low` to `high`, else a refusal naming `what`.
int32_t whole_number(const std::string& text, const std::string& value, int32_t low, int32_t high, const std::string& what) {
    // Nine digits at most keep the value within 999999999, so std::stoi cannot overflow or throw.
    // Signs, spaces and an empty value fail the digit test.
    bool digits = !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
    // The -1 lies below both lower bounds in use, 0 and 1, so unreadable text and an out-of-range
    // number share one refusal.
    int32_t number = digits ? std::stoi(value) : -1;
    if (number < low || number > high) {
        bad_mapping(text, what + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return number;
}

// One row of the option table. `apply` receives a null `value` for a bare option such as
// "concurrent", but a pointer to an empty string for "concurrent=".
struct MappingOption {
    const char* name;
    bool openai_only;
    void (*apply)(ProviderMapping& mapping, const std::string& text, const std::string* value);
};

// Refuses only a missing "=". An empty value, as in "retries=", passes here and is left to the
// option's own check. The result refers to the caller's string and must not outlive it.
const std::string& required(const std::string& text, const std::string* value, const char* option) {
    if (!value) bad_mapping(text, std::string(option) + " needs a value: " + option + "=...");
    return *value;
}

// Rows hold captureless lambdas, which convert to plain function pointers. Each one overwrites its
// field, so a repeated option takes the last value: "retries=2,retries=5" leaves 5.
const MappingOption kMappingOptions[] = {
    {"concurrent", false,
     [](ProviderMapping& m, const std::string& text, const std::string* value) {
         m.concurrent = true;
         // A bare "concurrent" stores 0, meaning no cap. An explicit "concurrent=0" is refused,
         // since the accepted range starts at 1.
         m.max_in_flight = value ? whole_number(text, *value, 1, kMaxInFlight, "concurrent") : 0;
     }},
    {"key-env", true,
     [](ProviderMapping& m, const std::string& text, const std::string* value) {
         m.key_env = required(text, value, "key-env");
         // An empty name is refused too, so a non-empty key_env later proves that the user named a
         // variable; make_openai depends on that.
         if (!is_env_name(m.key_env)) bad_mapping(text, "key-env needs an environment variable name");
     }},
    {"timeout", false,
     [](ProviderMapping& m, const std::string& text, const std::string* value) {
         const std::string& seconds_text = required(text, value, "timeout");
         char* end = nullptr;
         double seconds = std::strtod(seconds_text.c_str(), &end);
         // strtod leaves `end` at the first character it could not read, so "30s" is refused at
         // the "s". Empty text needs its own test because `end` then already points at the
         // terminator, and isfinite stops "nan" and "inf", which strtod accepts.
         if (seconds_text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
             seconds > HttpOptions::kMaxSeconds) {
             bad_mapping(text, "timeout must be a number of seconds above 0 and at most 3600");
         }
         m.timeout = seconds;
     }},
    {"retries", false,
     [](ProviderMapping& m, const std::string& text, const std::string* value) {
         m.retries = whole_number(text, required(text, value, "retries"), 0, kMaxRetries, "retries");
     }},
    {"max-tokens-field", true,
     [](ProviderMapping& m, const std::string& text, const std::string* value) {
         m.max_tokens_field = required(text, value, "max-tokens-field");
         if (!is_env_name(m.max_tokens_field)) bad_mapping(text, "max-tokens-field needs a field name");
     }},
    {"json-mode", true,
     [](ProviderMapping& m, const std::string& text, const std::string* value) {
         const std::string& mode = required(text, value, "json-mode");
         if (mode != "on" && mode != "off") bad_mapping(text, "json-mode must be on or off");
         m.json_mode = mode == "on";
     }},
};

void apply_mapping_option(ProviderMapping& mapping, const std::string& text, const std::string& option) {
    // Only the first "=" separates name from value, so a value may contain more of them. Without
    // one, substr with npos takes the whole option as the name.
    size_t equals = option.find('=');
    std::string name = option.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
    for (const MappingOption& known : kMappingOptions) {
        if (name != known.name) continue;
        // Needs mapping.kind to be settled already, which is why the parser reads the adapter
        // before any option.
        if (known.openai_only && mapping.kind != ProviderKind::OpenAI) {
            bad_mapping(text, name + " applies to openai providers only");
        }
        known.apply(mapping, text, equals == std::string::npos ? nullptr : &value);
        return;
    }
    // An empty option, left by a trailing or doubled comma, matches no row and is refused here as
    // well.
    bad_mapping(text, "unknown option '" + option + "'");
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string from_environment(const std::string& flag, const char* variable, const char* fallback) {
    if (!flag.empty()) return flag;
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

// A null `mapping` marks the built-in provider, which keeps the defaults of OllamaSettings.
ProviderPtr make_ollama(const std::string& name, const std::string& url, const ProviderMapping* mapping) {
    OllamaSettings settings;
    settings.name = name;
    settings.base_url = url;
    if (mapping) {
        settings.concurrent = mapping->concurrent;
        settings.max_in_flight = mapping->max_in_flight;
        settings.timeout = mapping->timeout;
        settings.retries = mapping->retries;
    }
    return std::make_shared<OllamaAdapter>(std::move(settings));
}

ProviderPtr make_openai(const std::string& name, const std::string& url, const ProviderMapping* mapping) {
    OpenAISettings settings;
    settings.name = name;
    settings.base_url = url;
    // The variable's name must be final before the lookup below. A mapping without key-env keeps
    // the name that OpenAISettings starts with.
    if (mapping && !mapping->key_env.empty()) settings.key_env = mapping->key_env;
    const char* key = std::getenv(settings.key_env.c_str());
    // An unset default key is normal for local servers; a variable the user named must exist.
    if (mapping && !mapping->key_env.empty() && (!key || !*key)) {
        throw std::runtime_error("environment variable " + settings.key_env + " (key-env of provider '" + name +
                                 "') is not set");
    }
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    settings.api_key = key ? key : "";
    if (mapping) {
        settings.concurrent = mapping->concurrent;
        settings.max_in_flight = mapping->max_in_flight;
        settings.timeout = mapping->timeout;
        settings.retries = mapping->retries;
        settings.max_tokens_field = mapping->max_tokens_field;
        settings.json_mode = mapping->json_mode;
    }
    return std::make_shared<OpenAIAdapter>(std::move(settings));
}

}  // namespace

// Works from the outside in: name, adapter, URL, then options.
// "fast=openai,concurrent=4,retries=2" gives the name "fast", the target "openai" with no URL, and
// two options applied in order.
ProviderMapping parse_provider_mapping(const std::string& text) {
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) bad_mapping(text, "expected NAME=ollama:URL or NAME=openai:URL");
    ProviderMapping mapping;
    mapping.name = text.substr(0, equals);
    // Commas are split before the URL is looked at, so a URL in a mapping cannot contain one.
    std::vector<std::string> parts = split(text.substr(equals + 1), ',');
    const std::string& target = parts[0];
    size_t colon = target.find(':');
    // Only the first colon counts, which leaves those inside the URL alone. With no colon, the
    // whole target is the kind and the URL stays empty, to be filled in by network_providers.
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
        // The comparison is case-sensitive. A bare "ollama:" is refused here because its URL is
        // empty, while "ollama" skips this block.
        if (mapping.url.compare(0, 7, "http://") != 0 && mapping.url.compare(0, 8, "https://") != 0) {
            bad_mapping(text, "the URL must start with http:// or https://");
        }
        // Any difference means that url_for_display removed a user and password part.
        if (url_for_display(mapping.url) != mapping.url) {
            bad_mapping(text, "the URL must not hold credentials; give a key with key-env");
        }
    }
    for (size_t i = 1; i < parts.size(); ++i) apply_mapping_option(mapping, text, parts[i]);
    return mapping;
}

std::vector<ProviderPtr> network_providers(const ProviderSetup& setup) {
    std::string ollama_url = ollama_base_url(setup);
    std::string openai_url = from_environment(setup.openai_url, "LIRN_OPENAI_URL", kDefaultOpenAIUrl);
    // The built-in pair must come first, so that a mapping named "ollama" or "openai" can replace
    // it. With no mapping passed, a missing key does not throw here.
    std::vector<ProviderPtr> providers{make_ollama("ollama", ollama_url, nullptr), make_openai("openai", openai_url, nullptr)};
    for (const ProviderMapping& mapping : setup.mappings) {
        if (mapping.kind == ProviderKind::Ollama) {
            // A mapping without a URL follows the resolved base URL, so it also picks up
            // --ollama-url or the environment.
            providers.push_back(make_ollama(mapping.name, mapping.url.empty() ? ollama_url : mapping.url, &mapping));
        } else {
            providers.push_back(make_openai(mapping.name, mapping.url.empty() ? openai_url : mapping.url, &mapping));
        }
    }
    return providers;
}

std::string ollama_base_url(const ProviderSetup& setup) {
    return from_environment(setup.ollama_url, "LIRN_OLLAMA_URL", kDefaultOllamaUrl);
}

HostConnections recording_connections(const std::vector<ProviderPtr>& providers, const std::string& path) {
    // All providers and the tap share this one writer, which lives until the last of them is gone.
    auto writer = std::make_shared<CassetteWriter>(path);
    HostConnections connections;
    for (const ProviderPtr& provider : providers) {
        connections.providers.push_back(std::make_shared<RecordingProvider>(provider, writer));
    }
    connections.http_tap = std::make_shared<RecordingHttpTap>(writer);
    return connections;
}

std::vector<ProviderPtr> recording_providers(const std::vector<ProviderPtr>& providers, const std::string& path) {
    // Drops the tap; the returned providers keep the writer alive.
    return recording_connections(providers, path).providers;
}

HostConnections replay_connections(const std::vector<std::string>& names, const std::string& path,
                                   std::ostream& warnings) {
    std::shared_ptr<Cassette> cassette = Cassette::load(path);
    for (const std::string& warning : cassette->warnings()) warnings << "lirn: warning: " << warning << "\n";
    // The set merges both sources without duplicates: "b" and "a" requested, with "b" and "c" in
    // the cassette, give one adapter each for a, b and c, in sorted order.
    std::set<std::string> all(names.begin(), names.end());
    for (const std::string& name : cassette->providers()) all.insert(name);
    HostConnections connections;
    for (const std::string& name : all) connections.providers.push_back(std::make_shared<ReplayProvider>(name, cassette));
    connections.http_tap = std::make_shared<ReplayHttpTap>(cassette);
    return connections;
}

std::vector<ProviderPtr> replay_providers(const std::vector<std::string>& names, const std::string& path,
                                          std::ostream& warnings) {
    return replay_connections(names, path, warnings).providers;
}

}  // namespace lirn
