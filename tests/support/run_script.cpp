// Runs Lirn source text through the whole runtime, for tests.
#include "support/run_script.h"

#include <stdexcept>

#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "orchestration/interpreter.h"

namespace lirn::testing {

// Runs source text in one pass from lexer through parser to interpreter, and stops at the first
// stage that fails, with that stage's first error as text in the result. The overload with a
// callback does the work, the short one passes it an empty callback, and `result_text` turns the
// outcome into a single string to compare.
ScriptRun run_script(const std::string& source, const std::vector<ProviderPtr>& providers) {
    return run_script(source, providers, [](Interpreter&) {});
}

ScriptRun run_script(const std::string& source, const std::vector<ProviderPtr>& providers,
                     const std::function<void(Interpreter&)>& prepare) {
    ScriptRun run;
    Lexer lexer(source, "<test>");
    std::vector<Token> tokens = lexer.tokenize();
    if (!lexer.errors.empty()) {
        run.error = "lex error line " + std::to_string(lexer.errors[0].line) + ": " + lexer.errors[0].message;
        return run;
    }
    // Made after the lexer check, so the return above has nothing to free; each later way out
    // frees the arena itself.
    LirnArena* arena = lirn_arena_new(65536);
    Parser parser(std::move(tokens), arena);
    const LirnNode* program = parser.parse_program();
    if (parser.has_errors()) {
        run.error = "parse error line " + std::to_string(parser.errors[0].line) + ": " + parser.errors[0].message;
        lirn_arena_free(arena);
        return run;
    }
    std::ostringstream out, err;
    {
        // The inner block destroys the interpreter before the arena with the program's nodes is
        // freed below.
        Interpreter interpreter;
        interpreter.set_output(out);
        interpreter.set_diagnostics(err);
        for (const ProviderPtr& provider : providers) interpreter.register_provider(provider);
        prepare(interpreter);
        try {
            run.value = interpreter.run(program);
        } catch (const std::exception& error) {
            run.error = error.what();
        }
    }
    lirn_arena_free(arena);
    run.output = out.str();
    return run;
}

std::string result_text(const std::string& source) {
    ScriptRun run = run_script(source);
    // A failed run becomes text too, so a comparison with the expected value fails and shows the
    // message.
    if (!run.error.empty()) return "ERROR: " + run.error;
    return to_string(run.value);
}

}  // namespace lirn::testing
