// `lirn run` options: flags, provider mappings, and the adapters they produce.
#include "cli/run_options.h"

#include <charconv>
#include <iostream>
#include <stdexcept>

#include "cli/echo_provider.h"

namespace lirn {

// Fills a RunOptions from the command line and turns the finished options into the provider
// connections a run uses. Parsing walks the arguments once, checks for combinations that exclude
// each other afterwards, and reports faults as text instead of throwing for a bad number.
// host_connections is meant to be called only after a successful parse, because it relies on
// recording and replay not both being set. The `run` and `mcp serve` commands share both steps.
const char* const kRunUsage = "usage: lirn run [OPTIONS] FILE   (lirn run --help describes every option)\n";

const char* const kRunHelp =
    "usage: lirn run [OPTIONS] FILE\n"
    "\n"
    "Runs the script FILE (- reads it from standard input) and exits 0 when it succeeds,\n"
    "1 when it fails, 2 for bad usage, 128 plus the signal when stopped by one (130 for\n"
    "Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).\n"
    "\n"
    "options:\n"
    "  --result                print the script's result as JSON on standard output\n"
    "  --input TEXT            the flow's input: read as flow.input, and as __input__ in a\n"
    "                          global main; it replaces the flow's own `input` setting\n"
    "  --input-file PATH       the same, read from a file (- for standard input)\n"
    "  --strict                make unknown module functions, unknown agents and unknown\n"
    "                          methods run-time errors instead of warnings\n"
    "  --echo-provider NAME    register provider NAME as an offline echo: every request is\n"
    "                          answered with its own text (repeatable)\n"
    "  --provider NAME=ollama:URL | NAME=openai:URL[,OPTION...]\n"
    "                          map a provider name to a model service (repeatable); options:\n"
    "                          key-env=VAR, concurrent[=N], timeout=S, retries=N (default 4),\n"
    "                          max-tokens-field=NAME, json-mode=on|off (docs/providers.md)\n"
    "  --ollama-url URL        base URL of the `ollama` provider (else LIRN_OLLAMA_URL)\n"
    "  --openai-url URL        base URL of the `openai` provider (else LIRN_OPENAI_URL)\n"
    "  --record FILE           record every model exchange to FILE (JSON lines)\n"
    "  --replay FILE           answer model requests from a recording, offline\n"
    "  --trace FILE            write a JSON-lines trace of every span as the run goes\n"
    "  --trace-content         also put prompts and answers in the trace (they may be private)\n"
    "  --otlp URL              export the spans to an OpenTelemetry collector (OTLP/HTTP JSON)\n"
    "  --summary               print the trace summary and the run totals on standard error at\n"
    "                          the end, even when the flow is quiet or no model was called\n"
    "                          (a run that called a model prints its totals anyway; docs/tracing.md)\n"
    "  --workers N             run at most N branches of a parallel block at once (1 to 1024,\n"
    "                          default 32); model calls wait on the service, not the processor\n"
    "  --stream                write each model answer's text to standard error as it arrives\n"
    "                          (on a terminal, pending calls otherwise show as status lines)\n"
    "  --help                  show this help\n"
    "\n"
    "Errors are shown once, on standard error; colour only on a terminal without NO_COLOR.\n";

namespace {

// Flags that take the next argument as their value.
const char* const kValueFlags[] = {"--echo-provider", "--provider", "--ollama-url", "--openai-url",
                                   "--record",        "--replay",   "--input",      "--input-file",
                                   "--trace",         "--otlp",     "--workers"};

// The list above and the branches of apply_value must agree. A flag missing from the list is
// rejected as unknown, and one missing from apply_value has its value consumed without effect.
bool takes_value(const std::string& arg) {
    for (const char* flag : kValueFlags) {
        if (arg == flag) return true;
    }
    return false;
}

// Accepts the text only when the number uses all of it. "8" gives 8; "8x" is refused because
// parsing stops before the end, "0" because it is below 1, and a number too large for int because
// from_chars reports an error. The exception is turned into an error text by parse_run_options.
int parse_workers(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 1 || value > kMaxRunWorkers) {
        throw std::invalid_argument("--workers takes a whole number from 1 to " + std::to_string(kMaxRunWorkers));
    }
    return value;
}

// Stores one flag's value. Provider mappings and echo names are appended, so those flags may be
// repeated; for the others the last value given wins.
void apply_value(const std::string& arg, const std::string& value, RunOptions& options) {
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
    } else if (arg == "--input") {
        options.input = value;
        // Kept apart from the text so that an empty --input still counts as given: command_run
        // sets the flow's input whenever this is true.
        options.has_input = true;
    } else if (arg == "--input-file") {
        options.input_file = value;
        options.has_input = true;
    } else if (arg == "--trace") {
        options.trace_path = value;
    } else if (arg == "--otlp") {
        options.otlp_url = value;
    } else if (arg == "--workers") {
        options.workers = parse_workers(value);
    }
}

}  // namespace

bool parse_run_options(const std::vector<std::string>& args, RunOptions& options, std::string& error) {
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--help" || arg == "-h") {
                options.help = true;
                // Stops at once, so arguments after --help are not checked, while a fault before
                // it is reported instead of the help.
                return false;
            } else if (arg == "--result") {
                options.print_result = true;
            } else if (arg == "--strict") {
                options.strict = true;
            } else if (arg == "--trace-content") {
                options.trace_content = true;
            } else if (arg == "--summary") {
                options.summary = true;
            } else if (arg == "--stream") {
                options.stream = true;
            } else if (takes_value(arg)) {
                if (i + 1 >= args.size()) {
                    error = arg + " needs a value";
                    return false;
                }
                // The next argument is taken whatever it looks like: "--input --strict" makes
                // "--strict" the input text and does not switch strict mode on. The increment
                // keeps it from being read again as an argument.
                apply_value(arg, args[++i], options);
            } else if (arg.size() > 1 && arg[0] == '-') {
                error = "unknown option '" + arg + "'";
                return false;
            } else if (options.file.empty()) {
                options.file = arg;
            } else {
                error = "more than one script file: '" + options.file + "' and '" + arg + "'";
                return false;
            }
        }
    } catch (const std::invalid_argument& bad) {
        error = bad.what();
        return false;
    }
    // Combinations are checked after the loop, so the order of the flags does not matter.
    if (!options.record_path.empty() && !options.replay_path.empty()) {
        error = "--record and --replay cannot be combined";
        return false;
    }
    if (!options.input.empty() && !options.input_file.empty()) {
        error = "--input and --input-file cannot be combined";
        return false;
    }
    // Standard input can be read through only once; the second reader would find it already at its
    // end.
    if (options.file == "-" && options.input_file == "-") {
        error = "the script and its input cannot both come from standard input";
        return false;
    }
    if (options.file.empty()) error = "no script file";
    return !options.file.empty();
}

// Chooses between three set-ups: replay, recording, or plain providers. Replay is decided first
// and returns before network_providers is called.
HostConnections host_connections(const RunOptions& options) {
    if (!options.replay_path.empty()) {
        // Replay builds no network adapter, so it needs no key either.
        std::vector<std::string> names{"ollama", "openai"};
        for (const ProviderMapping& mapping : options.providers.mappings) names.push_back(mapping.name);
        // Echo names are answered from the recording as well; no EchoProvider is created for a
        // replay.
        names.insert(names.end(), options.echo_providers.begin(), options.echo_providers.end());
        return replay_connections(names, options.replay_path, std::cerr);
    }
    std::vector<ProviderPtr> providers = network_providers(options.providers);
    for (const std::string& name : options.echo_providers) providers.push_back(std::make_shared<EchoProvider>(name));
    // The echo providers are already in the list, so they are handed over for recording together
    // with the network ones.
    if (!options.record_path.empty()) return recording_connections(providers, options.record_path);
    return {providers, nullptr};
}

}  // namespace lirn
