// Shell blocks and shell->exec: a script run by the command interpreter in a child process.
#include "interop/shell_block.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "interop/process.h"

namespace lirn {

namespace {

std::string shell_program() {
    const char* shell = std::getenv("SHELL");
    return shell != nullptr && *shell != '\0' ? shell : "/bin/sh";
}

// Line ends written on other systems would reach commands as a stray "\r" in their arguments.
std::string without_carriage_returns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

}  // namespace

LirnValue run_shell_block(const std::string& script, const ExecutionControl& control, std::ostream& out,
                          std::ostream& err) {
    const interop::Limits limits = interop::read_limits();
    const ExecutionControl run_control = interop::budget(control);
    interop::Temporary directory;
    const std::string script_path = directory.file("script.sh");
    // The prologue keeps commands from being echoed even when the environment turns tracing
    // on (bash honours SHELLOPTS=xtrace); only the prologue line itself is traced then.
    interop::write(script_path, "set +vx\n" + without_carriage_returns(script) + "\n");

    interop::ProcessResult result = interop::execute({shell_program(), script_path}, directory.path(), limits,
                                                     run_control);
    out.write(result.out.data(), static_cast<std::streamsize>(result.out.size()));
    err.write(result.err.data(), static_cast<std::streamsize>(result.err.size()));
    LirnValue dict = LirnValue::make_dict();
    dict.mut_entries().emplace("stdout", LirnValue::make_string(std::move(result.out)));
    dict.mut_entries().emplace("stderr", LirnValue::make_string(std::move(result.err)));
    dict.mut_entries().emplace("exit_code", LirnValue::make_number(result.exit_code));
    return dict;
}

LirnValue shell_exec(const std::vector<LirnValue>& args, const ExecutionControl& control, std::ostream& err) {
    if (args.size() != 1 || !args[0].is_string()) {
        throw std::runtime_error("InteropError: shell->exec expects one command string");
    }
    std::ostringstream kept;
    return run_shell_block(args[0].s(), control, kept, err);
}

void bind_shell_result(Env& scope, const LirnValue& result) {
    LirnValue shell = result;
    LirnValue exit_code = attr_of(result, "exit_code");
    shell.mut_entries().insert_or_assign("exitcode", exit_code);
    scope.set("shell", std::move(shell));
    scope.set("shell.stdout", attr_of(result, "stdout"));
    scope.set("shell.exitcode", std::move(exit_code));
}

}  // namespace lirn
