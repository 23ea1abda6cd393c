// `lirn run`: runs a script file and reports its result or its error.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>

#include "cli/commands.h"
#include "cli/run_options.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "modules/json.h"
#include "runtime/interpreter.h"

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
        // Interrupted system calls resume, as they did under std::signal; the flag does the stopping.
        action.sa_flags = SA_RESTART;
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

// Colour only for a person at a terminal who has not asked for none.
bool use_colour() { return ::isatty(STDERR_FILENO) == 1 && !std::getenv("NO_COLOR"); }

// FILE:LINE: error: MESSAGE, then the line itself.
void print_located(const LocatedError& error) {
    const bool colour = use_colour();
    if (!error.file.empty() && error.line > 0) std::cerr << error.file << ":" << error.line << ": ";
    std::cerr << (colour ? "\033[1;31merror:\033[0m " : "error: ") << error.what() << "\n";
    if (!error.source_line.empty()) std::cerr << "  " << error.line << " | " << error.source_line << "\n";
}

}  // namespace

int command_run(const std::vector<std::string>& args) {
    RunOptions options;
    std::string option_error;
    if (!parse_run_options(args, options, option_error)) {
        if (options.help) {
            std::cout << kRunHelp;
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
    interpreter.set_source(options.file, source);
    interpreter.set_strict(options.strict);
    if (options.has_input) interpreter.set_input(LirnValue::make_string(input));
    for (const ProviderPtr& provider : providers) interpreter.register_provider(provider);
    StopSignalRoute route(interpreter.cancel_flag().get());
    int status = kExitOk;
    try {
        LirnValue result = interpreter.run(program);
        std::cout.flush();
        if (options.print_result) std::cout << json_stringify(result, 0) << "\n";
    } catch (const LocatedError& error) {
        std::cout.flush();
        print_located(error);
        status = StopSignalRoute::exit_status() != 0 ? StopSignalRoute::exit_status() : kExitErrors;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << "\n";
        status = StopSignalRoute::exit_status() != 0 ? StopSignalRoute::exit_status() : kExitErrors;
    }
    return status;
}

}  // namespace lirn
