// The `lirn` command line: dispatches subcommands such as `check`.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace lirn {

namespace {

const char* const kVersion = "0.1.0";

}  // namespace

bool read_file(const std::string& path, std::string& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

namespace {

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

const Command kCommands[] = {
    {"check", "check [OPTIONS] FILE...\n                report syntax errors and likely mistakes without running (--help)", command_check},
    {"run", "run [OPTIONS] FILE\n                run FILE; --result prints its result as JSON, --echo-provider NAME\n                answers with the prompt, --provider/--record/--replay connect real\n                models (`lirn run` alone lists every option)",
     command_run},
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
