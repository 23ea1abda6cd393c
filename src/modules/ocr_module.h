// The `ocr` module: text recognition through the Tesseract program found on the PATH.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/execution_control.h"
#include "core/log.h"
#include "core/value.h"

namespace lirn {

// Runs ocr->fn(args). The program runs as a child process with an argument
// vector (no command interpreter); an interruption of `control` kills it and
// passes through. No value means the module has no such function.
std::optional<LirnValue> ocr_module_call(const std::string& fn, const std::vector<LirnValue>& args,
                                         const ExecutionControl& control, const LogSink& log);

// Path of a working `tesseract` on the PATH, or empty when there is none.
std::string find_tesseract(const ExecutionControl& control);

}  // namespace lirn
