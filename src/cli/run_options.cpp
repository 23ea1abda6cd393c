// `lirn run` options: flags, provider mappings, and the adapters they produce.
#include "cli/run_options.h"

#include <iostream>
#include <stdexcept>

#include "cli/echo_provider.h"

namespace lirn {

const char* const kRunUsage =
    "usage: lirn run [--result] [--echo-provider NAME]... [--provider NAME=ollama:URL|NAME=openai:URL[,key-env=VAR]"
    "[,concurrent][,timeout=S]]... [--ollama-url URL] [--openai-url URL] [--record FILE | --replay FILE]"
    " [--trace FILE [--trace-content]] [--otlp URL] [--summary] FILE\n";

namespace {

// Flags that take the next argument as their value.
bool take_value(const std::string& arg, const std::vector<std::string>& args, size_t& i, RunOptions& options) {
    if (i + 1 >= args.size()) return false;
    const std::string& value = args[++i];
    if (arg == "--echo-provider") {
        options.echo_providers.push_back(value);
    } else if (arg == "--provider") {
        options.providers.mappings.push_back(parse_provider_mapping(value));
    } else if (arg == "--ollama-url") {
        options.providers.ollama_url = value;
    } else if (arg == "--openai-url") {
        options.providers.openai_url = value;
    } else if (arg == "--record") {
        options.record_path = value;
    } else if (arg == "--replay") {
        options.replay_path = value;
    } else if (arg == "--trace") {
        options.trace_path = value;
    } else if (arg == "--otlp") {
        options.otlp_url = value;
    } else {
        --i;
        return false;
    }
    return true;
}

}  // namespace

bool parse_run_options(const std::vector<std::string>& args, RunOptions& options, std::string& error) {
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--result") {
                options.print_result = true;
            } else if (arg == "--trace-content") {
                options.trace_content = true;
            } else if (arg == "--summary") {
                options.summary = true;
            } else if (!arg.empty() && arg[0] == '-') {
                if (!take_value(arg, args, i, options)) return false;
            } else if (options.file.empty()) {
                options.file = arg;
            } else {
                return false;
            }
        }
    } catch (const std::invalid_argument& bad) {
        error = bad.what();
        return false;
    }
    if (!options.record_path.empty() && !options.replay_path.empty()) {
        error = "--record and --replay cannot be combined";
        return false;
    }
    return !options.file.empty();
}

std::vector<ProviderPtr> host_providers(const RunOptions& options) {
    if (!options.replay_path.empty()) {
        // Replay builds no network adapter, so it needs no key either.
        std::vector<std::string> names{"ollama", "openai"};
        for (const ProviderMapping& mapping : options.providers.mappings) names.push_back(mapping.name);
        names.insert(names.end(), options.echo_providers.begin(), options.echo_providers.end());
        return replay_providers(names, options.replay_path, std::cerr);
    }
    std::vector<ProviderPtr> providers = network_providers(options.providers);
    for (const std::string& name : options.echo_providers) providers.push_back(std::make_shared<EchoProvider>(name));
    if (!options.record_path.empty()) return recording_providers(providers, options.record_path);
    return providers;
}

}  // namespace lirn
