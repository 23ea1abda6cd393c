// `lirn run`: runs a script file and reports its result or its error.
#include <atomic>
#include <csignal>
#include <iterator>
#include <iostream>
#include <memory>
#include <signal.h>

#include "cli/commands.h"
#include "cli/run_options.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "modules/json.h"
#include "runtime/interpreter.h"
#include "trace/run_tracing.h"

namespace lirn {

namespace {

// Ctrl-C, SIGTERM (what `timeout` and service managers send) and SIGHUP (a closed terminal)
// all set the running interpreter's cancellation flag; the run then ends at its next check,
// killing its child process groups and removing their directories on the way out. The
// handler only stores into a lock-free atomic and a sig_atomic_t, which is async-signal-safe.
std::atomic<bool>* g_cancel_flag = nullptr;
volatile std::sig_atomic_t g_stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop_signal(int signal_number) {
    g_stop_signal = signal_number;
    if (g_cancel_flag) g_cancel_flag->store(true);
}

// Routes the stop signals to the cancellation flag while a run is in progress and puts the
// previous dispositions back when it ends.
class StopSignalRoute {
public:
    explicit StopSignalRoute(std::atomic<bool>* flag) {
        static_assert(std::atomic<bool>::is_always_lock_free);
        g_stop_signal = 0;
        g_cancel_flag = flag;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &action, &previous_[i]);
    }
    ~StopSignalRoute() {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
        g_cancel_flag = nullptr;
    }
    StopSignalRoute(const StopSignalRoute&) = delete;
    StopSignalRoute& operator=(const StopSignalRoute&) = delete;

    // The shell convention: 128 plus the signal that stopped the run, 0 when none did.
    static int exit_status() { return g_stop_signal == 0 ? 0 : 128 + g_stop_signal; }

private:
    struct sigaction previous_[std::size(kStopSignals)] {};
};

// Frees the arena on every way out, after the interpreter that reads it is gone.
struct ArenaOwner {
    LirnArena* arena;
    ~ArenaOwner() { lirn_arena_free(arena); }
};

}  // namespace

int command_run(const std::vector<std::string>& args) {
    RunOptions options;
    std::string option_error;
    if (!parse_run_options(args, options, option_error)) {
        if (!option_error.empty()) std::cerr << "lirn: " << option_error << "\n";
        std::cerr << kRunUsage;
        return kExitUsage;
    }
    std::string source;
    if (!read_script(options.file, source)) return kExitUsage;
    Lexer lexer(source, options.file);
    std::vector<Token> tokens = lexer.tokenize();
    if (!lexer.errors.empty()) {
        std::cerr << "lex error line " << lexer.errors[0].line << ": " << lexer.errors[0].message << "\n";
        return kExitErrors;
    }
    ArenaOwner owner{lirn_arena_new(65536)};
    Parser parser(std::move(tokens), owner.arena);
    const LirnNode* program = parser.parse_program();
    if (parser.has_errors()) {
        std::cerr << "parse error line " << parser.errors[0].line << ": " << parser.errors[0].message << "\n";
        return kExitErrors;
    }

    std::vector<ProviderPtr> providers;
    try {
        providers = host_providers(options);
    } catch (const std::exception& error) {
        std::cerr << "lirn: " << error.what() << "\n";
        return kExitUsage;
    }

    Interpreter interpreter;
    RunTracing tracing;
    std::string trace_error;
    if (!tracing.start({options.trace_path, options.otlp_url, options.trace_content, options.summary}, std::cerr,
                       interpreter.cancel_flag(), trace_error)) {
        std::cerr << "lirn: " << trace_error << "\n";
        return kExitUsage;
    }
    interpreter.set_source(options.file, source);
    interpreter.set_tracer(tracing.tracer());
    for (const ProviderPtr& provider : providers) interpreter.register_provider(provider);
    StopSignalRoute route(interpreter.cancel_flag().get());
    int status = kExitOk;
    try {
        LirnValue result = interpreter.run(program);
        std::cout.flush();
        if (options.print_result) std::cout << json_stringify(result, 0) << "\n";
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << "\n";
        status = StopSignalRoute::exit_status() != 0 ? StopSignalRoute::exit_status() : kExitErrors;
    }
    tracing.finish(std::cerr);
    return status;
}

}  // namespace lirn
