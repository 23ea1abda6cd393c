// `lirn run`: runs a script file and reports its result or its error.
#include <unistd.h>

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

// Colour only for a person at a terminal who has not asked for none.
bool use_colour() { return ::isatty(STDERR_FILENO) == 1 && !std::getenv("NO_COLOR"); }

// FILE:LINE: error: MESSAGE, then the line itself.
void print_located(const LocatedError& error) {
    const bool colour = use_colour();
    if (!error.file.empty() && error.line > 0) std::cerr << error.file << ":" << error.line << ": ";
    std::cerr << (colour ? "\033[1;31merror:\033[0m " : "error: ") << error.what() << "\n";
    if (!error.source_line.empty()) std::cerr << "  " << error.line << " | " << error.source_line << "\n";
}

// A path, or "-" for standard input.
bool read_text(const std::string& path, std::string& text) {
    if (path != "-") return read_file(path, text);
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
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
    if (!read_text(options.file, source)) {
        std::cerr << "lirn: cannot read '" << options.file << "'\n";
        return kExitUsage;
    }
    std::string input = options.input;
    if (!options.input_file.empty() && !read_text(options.input_file, input)) {
        std::cerr << "lirn: cannot read '" << options.input_file << "'\n";
        return kExitUsage;
    }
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
    g_cancel_flag = interpreter.cancel_flag().get();
    std::signal(SIGINT, on_interrupt);
    int status = kExitOk;
    try {
        LirnValue result = interpreter.run(program);
        std::cout.flush();
        if (options.print_result) std::cout << json_stringify(result, 0) << "\n";
    } catch (const LocatedError& error) {
        std::cout.flush();
        print_located(error);
        status = interpreter.cancel_flag()->load() ? kExitInterrupted : kExitErrors;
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
