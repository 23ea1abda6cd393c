// Shell blocks and shell->exec: a script run by the command interpreter in a child process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/execution_control.h"
#include "core/env.h"
#include "core/value.h"

namespace lirn {

// Runs `script` with the shell named in SHELL, else /bin/sh, in a private directory. The
// child's output goes to `out` and its diagnostics to `err` once it has finished. Returns
// {"stdout", "stderr", "exit_code"}; a non-zero exit code is no error. Failures are
// std::runtime_error texts starting with "InteropError: "; deadlines and cancellation are
// ExecutionInterrupted.
LirnValue run_shell_block(const std::string& script, const ExecutionControl& control, std::ostream& out,
                          std::ostream& err);

// shell->exec(command): exactly one String argument. Runs it with the output kept private and
// returns the result Dict of run_shell_block; the call's value is that Dict's "stdout".
LirnValue shell_exec(const std::vector<LirnValue>& args, const ExecutionControl& control, std::ostream& err);

// Binds "shell" (the result plus "exitcode"), "shell.stdout" and "shell.exitcode" in `scope`'s
// own bindings, as both shell blocks and shell->exec leave them.
void bind_shell_result(Env& scope, const LirnValue& result);

}  // namespace lirn
