// `lirn run`: runs a script file and reports its result or its error.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/crash_signals.h"
#include "cli/run_options.h"
#include "cli/stop_signals.h"
#include "frontend/source_tree.h"
#include "modules/json.h"
#include "orchestration/model_feedback.h"
#include "orchestration/interpreter.h"
#include "trace/run_totals.h"
#include "trace/run_tracing.h"

namespace lirn {

namespace {

// Frees the arena on every way out, after the interpreter that reads it is gone.
struct ArenaOwner {
    LirnArena* arena;
    ~ArenaOwner() { lirn_arena_free(arena); }
};

// Colour only for a person at a terminal who has not asked for none.
bool use_colour() { return ::isatty(STDERR_FILENO) == 1 && !std::getenv("NO_COLOR"); }

// FILE:LINE: error: MESSAGE, then the line itself.
void print_located(const LocatedError& error) {
    const bool colour = use_colour();
    // The location is left out when the error carries no file or no positive line number.
    if (!error.file.empty() && error.line > 0) std::cerr << error.file << ":" << error.line << ": ";
    std::cerr << (colour ? "\033[1;31merror:\033[0m " : "error: ") << error.what() << "\n";
    if (!error.source_line.empty()) std::cerr << "  " << error.line << " | " << error.source_line << "\n";
}

}  // namespace

int command_run(const std::vector<std::string>& args) {
    RunOptions options;
    std::string option_error;
    BatchOptions batch;
    std::vector<std::string> run_args = args;
    if (!take_batch_options(run_args, batch, option_error) || !parse_run_options(run_args, options, option_error)) {
        if (options.help) {
            std::cout << kRunHelp << "\nbatch runs (docs/batch.md):\n" << kBatchUsage;
            return kExitOk;
        }
        if (!option_error.empty()) std::cerr << "lirn run: " << option_error << "\n";
        std::cerr << kRunUsage;
        return kExitUsage;
    }
    std::string source;
    if (!read_script(options.file, source)) return kExitUsage;
    std::string input = options.input;
    if (!options.input_file.empty() && !read_script(options.input_file, input)) return kExitUsage;
    if (options.file == "-") options.file = "<stdin>";
    ArenaOwner owner{lirn_arena_new(65536)};
    SourceTree tree = read_source(source, options.file, owner.arena);
    if (tree.has_errors()) {
        std::cerr << tree.first_error_text() << "\n";
        return kExitErrors;
    }
    const LirnNode* program = tree.root;

    HostConnections connections;
    try {
        connections = host_connections(options);
    } catch (const std::exception& error) {
        std::cerr << "lirn: " << error.what() << "\n";
        return kExitUsage;
    }

    if (batch.active() && options.stream) {
        std::cerr << "lirn run: --stream shows one run's answers; it cannot be combined with --each\n" << kRunUsage;
        return kExitUsage;
    }
    batch.workers = options.workers;
    batch.http_tap = connections.http_tap;
    batch.embed_endpoint = ollama_base_url(options.providers);
    Interpreter interpreter;
    RunTracing tracing;
    std::string trace_error;
    if (!tracing.start({options.trace_path, options.otlp_url, options.trace_content, options.summary}, std::cerr,
                       interpreter.cancel_flag(), trace_error)) {
        std::cerr << "lirn: " << trace_error << "\n";
        return kExitUsage;
    }
    // While the trace file is open, a crash writes the spans it holds before the process ends.
    std::optional<CrashSignals> crash_flush;
    if (!options.trace_path.empty()) crash_flush.emplace();
    if (batch.active()) {
        int batch_status = run_batch(batch, {program, options.file, source}, connections.providers, {tracing.tracer(), options.summary});
        tracing.finish(std::cerr);
        return batch_status;
    }
    interpreter.set_source(options.file, source);
    interpreter.set_strict(options.strict);
    interpreter.set_branch_workers(static_cast<size_t>(options.workers));
    if (options.has_input) interpreter.set_input(LirnValue::make_string(input));
    interpreter.set_tracer(tracing.tracer());
    for (const ProviderPtr& provider : connections.providers) interpreter.register_provider(provider);
    interpreter.set_http_tap(connections.http_tap);
    interpreter.set_embedding_endpoint(ollama_base_url(options.providers));
    // Status lines only for a person at a terminal; streamed text takes their place.
    TerminalFeedback::Settings feedback{::isatty(STDERR_FILENO) == 1 && !options.stream, options.stream};
    std::shared_ptr<TerminalFeedback> watcher;
    if (feedback.status_lines || feedback.stream_text) {
        watcher = std::make_shared<TerminalFeedback>(std::cerr, feedback);
        interpreter.set_model_watcher(watcher);
    }
    // The script's output and log on the same terminal go around the status block.
    std::unique_ptr<AroundStatusBuffer> around;
    std::ostream around_output(nullptr);
    if (feedback.status_lines && ::isatty(STDOUT_FILENO) == 1) {
        around = std::make_unique<AroundStatusBuffer>(*watcher, *std::cout.rdbuf());
        around_output.rdbuf(around.get());
        interpreter.set_output(around_output);
    }
    StopSignals route(interpreter.cancel_flag().get());
    const auto started = std::chrono::steady_clock::now();
    int status = kExitOk;
    try {
        LirnValue result = interpreter.run(program);
        std::cout.flush();
        if (options.print_result) std::cout << json_stringify(result, 0) << "\n";
    } catch (const LocatedError& error) {
        std::cout.flush();
        print_located(error);
        status = StopSignals::exit_status() != 0 ? StopSignals::exit_status() : kExitErrors;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << "\n";
        status = StopSignals::exit_status() != 0 ? StopSignals::exit_status() : kExitErrors;
    }
    tracing.finish(std::cerr);
    // The closing totals follow the flow's logging: a flow that keeps quiet gets them only on request.
    const ModelCallLedger& calls = interpreter.call_ledger();
    if (options.summary || (calls.calls() > 0 && interpreter.logs_info())) {
        print_run_totals(calls.totals(), std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                         std::cerr);
    }
    return status;
}

}  // namespace lirn
