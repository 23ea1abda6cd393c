// The linter: syntax errors plus the mistakes a script can parse with and still not
// mean (unknown names, misspelt settings, declarations without effect), found by
// walking the tokens and the syntax tree before anything runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lirn {

enum class Severity { Warning, Error };

struct LintDiagnostic {
    Severity severity = Severity::Error;
    int32_t line = 0;
    int32_t col = 0;
    std::string message;
};

// Every diagnostic of `source`, in source order. `file` names the script: relative
// imports are resolved from its directory.
std::vector<LintDiagnostic> lint_source(const std::string& source, const std::string& file);

// The closest of `candidates` to `name` within a small edit distance, or "".
std::string closest_name(const std::string& name, const std::vector<std::string>& candidates);

const char* severity_name(Severity severity);

}  // namespace lirn
