// `lirn run`: runs a script file and reports its result or its error.
#include <csignal>
#include <iostream>
#include <memory>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/run_options.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "modules/json.h"
#include "runtime/interpreter.h"

namespace lirn {

namespace {

// Ctrl-C sets the running interpreter's cancellation flag; the run then ends at its next check.
std::atomic<bool>* g_cancel_flag = nullptr;

extern "C" void on_interrupt(int) {
    if (g_cancel_flag) g_cancel_flag->store(true);
}

// Frees the arena on every way out, after the interpreter that reads it is gone.
struct ArenaOwner {
    LirnArena* arena;
    ~ArenaOwner() { lirn_arena_free(arena); }
};

}  // namespace

int command_run(const std::vector<std::string>& args) {
    RunOptions options;
    std::string option_error;
    BatchOptions batch;
    std::vector<std::string> run_args = args;
    if (!take_batch_options(run_args, batch, option_error) || !parse_run_options(run_args, options, option_error)) {
        if (!option_error.empty()) std::cerr << "lirn: " << option_error << "\n";
        std::cerr << kRunUsage << kBatchUsage;
        return kExitUsage;
    }
    std::string source;
    if (!read_file(options.file, source)) {
        std::cerr << "lirn: cannot read '" << options.file << "'\n";
        return kExitUsage;
    }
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

    if (batch.active()) return run_batch(batch, {program, options.file, source}, providers);

    Interpreter interpreter;
    interpreter.set_source(options.file, source);
    for (const ProviderPtr& provider : providers) interpreter.register_provider(provider);
    g_cancel_flag = interpreter.cancel_flag().get();
    std::signal(SIGINT, on_interrupt);
    int status = kExitOk;
    try {
        LirnValue result = interpreter.run(program);
        std::cout.flush();
        if (options.print_result) std::cout << json_stringify(result, 0) << "\n";
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << "\n";
        status = interpreter.cancel_flag()->load() ? kExitInterrupted : kExitErrors;
    }
    std::signal(SIGINT, SIG_DFL);
    g_cancel_flag = nullptr;
    return status;
}

}  // namespace lirn
