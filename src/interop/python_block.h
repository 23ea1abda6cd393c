// Python blocks: a block's code runs as a function body in a separate Python process.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/execution_control.h"
#include "core/value.h"

namespace lirn {

// The driver program the Python child runs: reads the request, runs the block, writes the response.
extern const char* const kPythonDriver;

// Runs `code` with the named inputs (a later name replaces an earlier one) and returns its
// result. `source` labels tracebacks and puts its directory on the module search path ("" for
// none); `line` is the block's line in that source. The child's output goes to `out` and its
// diagnostics to `err` once it has finished. Failures are std::runtime_error texts starting
// with "InteropError: "; deadlines and cancellation are ExecutionInterrupted.
LirnValue run_python_block(const std::string& code, const std::vector<std::pair<std::string, LirnValue>>& inputs,
                           const std::string& source, int line, const ExecutionControl& control, std::ostream& out,
                           std::ostream& err);

}  // namespace lirn
