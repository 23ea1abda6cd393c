// `lirn run`: runs a script file and reports its result or its error.
#include <csignal>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/echo_provider.h"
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

struct RunOptions {
    bool print_result = false;
    std::vector<std::string> echo_providers;
    std::string file;
};

bool parse_run_options(const std::vector<std::string>& args, RunOptions& options) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--result") {
            options.print_result = true;
        } else if (arg == "--echo-provider" && i + 1 < args.size()) {
            options.echo_providers.push_back(args[++i]);
        } else if (!arg.empty() && arg[0] == '-') {
            return false;
        } else if (options.file.empty()) {
            options.file = arg;
        } else {
            return false;
        }
    }
    return !options.file.empty();
}

// Frees the arena on every way out, after the interpreter that reads it is gone.
struct ArenaOwner {
    LirnArena* arena;
    ~ArenaOwner() { lirn_arena_free(arena); }
};

}  // namespace

int command_run(const std::vector<std::string>& args) {
    RunOptions options;
    if (!parse_run_options(args, options)) {
        std::cerr << "usage: lirn run [--result] [--echo-provider NAME]... FILE\n";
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

    Interpreter interpreter;
    interpreter.set_source(options.file, source);
    for (const std::string& name : options.echo_providers) {
        interpreter.register_provider(std::make_shared<EchoProvider>(name));
    }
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
