// The `lirn` command line: dispatches subcommands such as `check`.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "interop/regular_file.h"
#include "lsp/server.h"

namespace lirn {

namespace {

// Picks a subcommand by the first argument, hands it the remaining ones and returns its result as
// the process exit status. One table drives both the lookup and the help text, so an entry added
// there is found and listed together. The script reader defined here serves files and standard
// input under the same size limit and reports its own failures, so callers only need to return a
// status.
const char* const kVersion = "0.1.0";

// Standard input up to the script limit: a pipe that never ends must not grow memory without bound.
bool read_standard_input(std::string& text) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        // Tested before the append, so text never grows past the limit: exactly 64 MiB passes, one
        // byte more is refused. Text already in the string counts too and stays in front, so
        // callers pass an empty one.
        if (text.size() + n > kMaxScriptBytes) {
            std::cerr << "lirn: cannot read standard input: more than " << (kMaxScriptBytes >> 20) << " MiB\n";
            return false;
        }
        text.append(buffer, n);
    }
    // fread returns 0 both at end of input and on an error; only ferror tells them apart.
    if (!std::ferror(stdin)) return true;
    std::cerr << "lirn: cannot read standard input\n";
    return false;
}

}  // namespace

bool read_script(const std::string& path, std::string& source) {
    if (path == "-") return read_standard_input(source);
    FileFault fault = read_regular_file(path, kMaxScriptBytes, source);
    if (fault == FileFault::None) return true;
    std::cerr << "lirn: cannot read '" << path << "': " << describe(fault);
    if (fault == FileFault::TooLarge) std::cerr << " (scripts are limited to " << (kMaxScriptBytes >> 20) << " MiB)";
    std::cerr << "\n";
    return false;
}

namespace {

int command_lsp(const std::vector<std::string>&) {
    // Has to come before the first use of the standard streams; dispatch prints nothing before it
    // runs a command.
    std::ios::sync_with_stdio(false);
    return lsp::serve(std::cin, std::cout);
}

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

// The usage texts carry their own line breaks and indentation, since print_help adds only two
// spaces in front of the first line.
const Command kCommands[] = {
    {"check", "check [OPTIONS] FILE...\n                report syntax errors and likely mistakes without running (--help)", command_check},
    {"run", "run [OPTIONS] FILE\n                run FILE; --result prints its result as JSON, --echo-provider NAME\n                answers with the prompt, --provider/--record/--replay connect real\n                models (`lirn run` alone lists every option)",
     command_run},
    {"trace", "trace FILE [--html OUT.html]\n                summarise a trace written by `run --trace`; --html writes its timeline page",
     command_trace},
    {"mcp", "mcp serve [--echo-provider NAME ...] FILE\n                serve FILE's agents as MCP tools on standard input and output",
     command_mcp},
    {"lsp", "lsp           serve the Language Server Protocol on standard input and output", command_lsp},
};

void print_help(std::ostream& out) {
    out << "usage: lirn COMMAND [ARGS]\n\ncommands:\n";
    for (const Command& c : kCommands) out << "  " << c.usage << "\n";
    out << "\noptions:\n  --help        show this help\n  --version     show the version\n";
}

// Expects the arguments without the program name, which main has already dropped.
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
        // The command name is removed: "check a b" reaches command_check as {"a", "b"}.
        if (first == c.name) return c.run(std::vector<std::string>(argv.begin() + 1, argv.end()));
    }
    std::cerr << "lirn: unknown command '" << first << "'\n";
    print_help(std::cerr);
    return kExitUsage;
}

}  // namespace

}  // namespace lirn

int main(int argc, char** argv) { return lirn::dispatch(std::vector<std::string>(argv + 1, argv + argc)); }
