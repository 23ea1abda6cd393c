// Runs Lirn source text through the whole runtime, for tests.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/provider_adapter.h"
#include "core/value.h"

namespace lirn {
class Interpreter;
}

namespace lirn::testing {

struct ScriptRun {
    LirnValue value;
    std::string error;   // what the run threw, empty when it returned
    std::string output;  // what it printed and logged
};

// Lexes, parses and runs `source` (file name "<test>"), with `providers` registered.
ScriptRun run_script(const std::string& source, const std::vector<ProviderPtr>& providers = {});

// The same, with `prepare` given the interpreter before the run (tool sources, a tracer).
ScriptRun run_script(const std::string& source, const std::vector<ProviderPtr>& providers,
                     const std::function<void(Interpreter&)>& prepare);

// The common form: the value of a run that must succeed, as display text.
std::string result_text(const std::string& source);

}  // namespace lirn::testing
