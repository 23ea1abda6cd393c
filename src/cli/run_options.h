// Options of `lirn run` and the provider adapters they ask for.
#pragma once

#include <string>
#include <vector>

#include "core/provider_adapter.h"
#include "providers/provider_setup.h"

namespace lirn {

constexpr int kDefaultRunWorkers = 32;
constexpr int kMaxRunWorkers = 1024;

struct RunOptions {
    bool help = false;
    bool print_result = false;
    bool strict = false;
    bool has_input = false;  // --input or --input-file was given
    std::string input;       // the text of --input
    std::string input_file;  // --input-file PATH, "-" for standard input
    std::vector<std::string> echo_providers;
    ProviderSetup providers;
    std::string record_path;
    std::string replay_path;
    std::string file;
    std::string trace_path;
    std::string otlp_url;
    bool trace_content = false;
    bool summary = false;
    bool stream = false;  // --stream: answers' text on standard error as it arrives
    // Branches of a `parallel` block run at once: model calls wait on the service, so this
    // does not follow the processor count.
    int workers = kDefaultRunWorkers;
};

extern const char* const kRunUsage;
extern const char* const kRunHelp;

// Fills `options` from the arguments after `run`; false with `error` set (possibly empty,
// meaning "show the usage") when they do not form a valid command.
bool parse_run_options(const std::vector<std::string>& args, RunOptions& options, std::string& error);

// The adapters to register: network ones by name, echo ones over them, then wrapped for
// recording or replaced for replay; with --record or --replay, the tap that records or
// replays the script's own HTTP exchanges too. Throws std::runtime_error for a setup that
// cannot work.
HostConnections host_connections(const RunOptions& options);

}  // namespace lirn
