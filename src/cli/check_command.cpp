// `lirn check`: syntax errors and lint diagnostics of script files, as text or JSON.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "frontend/linter.h"
#include "modules/json.h"

namespace lirn {

namespace {

// Turns the argument list into options, then reads, lints and reports the named files one after
// another. Nothing is read until the whole argument list has been accepted. Text diagnostics go to
// standard error as each file is handled, while JSON records are gathered across the files and
// printed as one array at the end. A file that cannot be read does not stop the others, but it
// decides the exit status.
const char* const kCheckHelp =
    "usage: lirn check [OPTIONS] FILE...\n"
    "\n"
    "Reports syntax errors and likely mistakes (unknown modules, functions, methods, agents,\n"
    "tasks and settings, unbound names, `//` used as a comment, declarations without effect)\n"
    "as FILE:LINE:COL: error|warning: MESSAGE, without running anything. FILE - reads stdin.\n"
    "\n"
    "options:\n"
    "  --werror          exit 1 on warnings too (default: only on errors)\n"
    "  --format text     one line per diagnostic on standard error (default)\n"
    "  --format json     a JSON array on standard output: file, line, col, severity, message\n"
    "  --help            show this help\n"
    "\n"
    "exit status: 0 clean, 1 errors (or warnings with --werror), 2 bad usage or unreadable file\n";

struct CheckOptions {
    bool werror = false;
    bool json = false;
    std::vector<std::string> files;
};

// Empty when the options are valid, else what is wrong with them.
std::string parse_check_options(const std::vector<std::string>& args, CheckOptions& options, bool& help) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after help, so a later bad option still returns a problem;
            // command_check looks at help first and ignores it.
            help = true;
        } else if (arg == "--werror") {
            options.werror = true;
        } else if (arg == "--format") {
            if (i + 1 >= args.size()) return "--format needs a value (text or json)";
            const std::string& format = args[++i];
            if (format != "text" && format != "json") return "unknown format '" + format + "' (text or json)";
            options.json = format == "json";
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option '" + arg + "'";
        } else {
            options.files.push_back(arg);
        }
    }
    if (!help && options.files.empty()) return "no file to check";
    return "";
}

// Builds one element of the JSON array; the keys are the ones kCheckHelp promises to users.
LirnValue diagnostic_record(const std::string& file, const LintDiagnostic& d) {
    return LirnValue::make_dict({{"file", LirnValue::make_string(file)},
                                 {"line", LirnValue::make_number(d.line)},
                                 {"col", LirnValue::make_number(d.col)},
                                 {"severity", LirnValue::make_string(severity_name(d.severity))},
                                 {"message", LirnValue::make_string(d.message)}});
}

}  // namespace

int command_check(const std::vector<std::string>& args) {
    CheckOptions options;
    bool help = false;
    std::string problem = parse_check_options(args, options, help);
    // "--help --bogus" prints the help and exits 0, but "--bogus --help" exits 2, because the
    // parser returns at the first unknown option before it sees the help flag.
    if (help) {
        std::cout << kCheckHelp;
        return kExitOk;
    }
    if (!problem.empty()) {
        std::cerr << "lirn check: " << problem << "\n" << kCheckHelp;
        return kExitUsage;
    }
    LirnValue records = LirnValue::make_list();
    bool failed = false;
    bool unreadable = false;
    for (const std::string& path : options.files) {
        std::string source;
        if (!read_script(path, source)) {
            unreadable = true;
            continue;
        }
        // Standard input needs two names: "<stdin>" for the reader of the report, and an empty
        // path for the linter, as there is no file behind it.
        const std::string shown = path == "-" ? "<stdin>" : path;
        for (const LintDiagnostic& d : lint_source(source, path == "-" ? "" : path)) {
            // Once set, failed stays set across files; with --werror a diagnostic of whatever
            // severity sets it.
            failed = failed || d.severity == Severity::Error || options.werror;
            if (options.json) {
                records.mut_items().push_back(diagnostic_record(shown, d));
            } else {
                std::cerr << shown << ":" << d.line << ":" << d.col << ": " << severity_name(d.severity) << ": "
                          << d.message << "\n";
            }
        }
    }
    // Printed even when no record was added, so a JSON reader gets an array for a run without
    // findings too.
    if (options.json) std::cout << json_stringify(records, 0) << "\n";
    // Unreadable input outranks findings: one file with errors and one missing file give 2, not 1.
    if (unreadable) return kExitUsage;
    return failed ? kExitErrors : kExitOk;
}

}  // namespace lirn
