// The `lirn` command line: dispatches subcommands such as `check`.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "interop/regular_file.h"
#include "lsp/server.h"

namespace lirn {

namespace {

const char* const kVersion = "0.1.0";

struct Diagnostic {
    int32_t line;
    int32_t col;
    std::string message;
};

}  // namespace

bool read_script(const std::string& path, std::string& source) {
    FileFault fault = read_regular_file(path, kMaxScriptBytes, source);
    if (fault == FileFault::None) return true;
    std::cerr << "lirn: cannot read '" << path << "': " << describe(fault);
    if (fault == FileFault::TooLarge) std::cerr << " (scripts are limited to " << (kMaxScriptBytes >> 20) << " MiB)";
    std::cerr << "\n";
    return false;
}

namespace {

// Lex errors come first: parse errors after a bad token are mostly its echoes.
std::vector<Diagnostic> check_source(const std::string& source, const std::string& file) {
    std::vector<Diagnostic> diagnostics;
    Lexer lexer(source, file);
    std::vector<Token> tokens = lexer.tokenize();
    for (const LexError& e : lexer.errors) diagnostics.push_back({e.line, e.col, e.message});
    LirnArena* arena = lirn_arena_new(65536);
    Parser parser(std::move(tokens), arena);
    parser.parse_program();
    for (const ParseError& e : parser.errors) diagnostics.push_back({e.line, e.col, e.message});
    lirn_arena_free(arena);
    return diagnostics;
}

}  // namespace

int command_check(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "usage: lirn check FILE\n";
        return kExitUsage;
    }
    const std::string& path = args[0];
    std::string source;
    if (!read_script(path, source)) return kExitUsage;
    std::vector<Diagnostic> diagnostics = check_source(source, path);
    // A broken file can yield one error per token; the first few say what is wrong.
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < diagnostics.size() && i < kShown; ++i) {
        const Diagnostic& d = diagnostics[i];
        std::cerr << path << ":" << d.line << ":" << d.col << ": error: " << d.message << "\n";
    }
    if (diagnostics.size() > kShown) std::cerr << "... and " << diagnostics.size() - kShown << " more errors\n";
    return diagnostics.empty() ? kExitOk : kExitErrors;
}

namespace {

int command_lsp(const std::vector<std::string>&) {
    std::ios::sync_with_stdio(false);
    return lsp::serve(std::cin, std::cout);
}

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

const Command kCommands[] = {
    {"check", "check FILE    lex and parse FILE, report syntax errors", command_check},
    {"run", "run [OPTIONS] FILE\n                run FILE; --result prints its result as JSON, --echo-provider NAME\n                answers with the prompt, --provider/--record/--replay connect real\n                models (`lirn run` alone lists every option)",
     command_run},
    {"trace", "trace FILE [--html OUT.html]\n                summarise a trace written by `run --trace`; --html writes its timeline page",
     command_trace},
    {"lsp", "lsp           serve the Language Server Protocol on standard input and output", command_lsp},
};

void print_help(std::ostream& out) {
    out << "usage: lirn COMMAND [ARGS]\n\ncommands:\n";
    for (const Command& c : kCommands) out << "  " << c.usage << "\n";
    out << "\noptions:\n  --help        show this help\n  --version     show the version\n";
}

int dispatch(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        print_help(std::cerr);
        return kExitUsage;
    }
    const std::string& first = argv[0];
    if (first == "--help" || first == "-h") {
        print_help(std::cout);
        return kExitOk;
    }
    if (first == "--version") {
        std::cout << "lirn " << kVersion << "\n";
        return kExitOk;
    }
    for (const Command& c : kCommands) {
        if (first == c.name) return c.run(std::vector<std::string>(argv.begin() + 1, argv.end()));
    }
    std::cerr << "lirn: unknown command '" << first << "'\n";
    print_help(std::cerr);
    return kExitUsage;
}

}  // namespace

}  // namespace lirn

int main(int argc, char** argv) { return lirn::dispatch(std::vector<std::string>(argv + 1, argv + argc)); }
