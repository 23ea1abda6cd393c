// Interop blocks: python, sql, shell and cpp code inside a script.
#include "interop/interop_blocks.h"
#include "interop/python_block.h"
#include "interop/shell_block.h"
#include "modules/sql.h"
#include "runtime/fiber.h"

namespace lirn {

namespace {

// Runs one embedded block by its language and leaves the outcome both in the return value and in
// `*env->result`. Python inputs are evaluated first, then the result slot is cleared and a trace
// span opened around the run. Failures clear the slot again and leave as a RaiseSignal, while
// interruptions of python and shell blocks pass through unchanged.
const char* interop_block_name(int language) {
    // Indexed by the block's language number, so the order here must match the INTEROP_ constants.
    static const char* const kNames[] = {"python block", "sql block", "shell block", "cpp block"};
    return language >= 0 && language < 4 ? kNames[language] : "block";
}

}  // namespace

LirnValue run_interop_block(Fiber& fiber, const LirnNode* node, const EnvPtr& env) {
    const auto& block = node->as.interop;
    const std::string code = block.code ? block.code : "";
    if (block.language == INTEROP_CPP) return LirnValue();

    std::vector<std::pair<std::string, LirnValue>> inputs;
    if (block.language == INTEROP_PYTHON) {
        // Evaluated before the slot is cleared, so an input expression can still read the previous
        // result.
        for (int32_t i = 0; i < block.inputs.count; ++i) {
            const LirnKV& input = block.inputs.items[i];
            inputs.emplace_back(input.key ? input.key : "", fiber.eval(input.value, env));
        }
    }
    *env->result = LirnValue();
    SpanScope span(fiber.trace(), interop_block_name(block.language), "module", node->line);
    try {
        LirnValue result;
        if (block.language == INTEROP_PYTHON) {
            // A string in `__python_source__` wins over the program's path; a value of another
            // type is ignored.
            const LirnValue* source = env->lookup("__python_source__");
            std::string label = source && source->is_string() ? source->s() : fiber.program().source_path;
            if (label.empty()) label = "<lirn>";
            result = run_python_block(code, inputs, label, block.code_line, fiber.control(), fiber.out(), fiber.err());
        } else if (block.language == INTEROP_SQL) {
            // `connection` points at this local, which therefore has to outlive the call below.
            LirnValue bound = env->get("__sql_connection__");
            const LirnValue* connection = env->contains("__sql_connection__") ? &bound : nullptr;
            LirnValue sql = sql_block_run(*fiber.runtime().context.sql, connection, code, fiber.control(), fiber.owner_id());
            result = attr_of(sql, "result");
            env->set("sql", sql);
            env->set("sql.result", result);
            env->set("sql.__result__", result);
        } else {
            result = run_shell_block(code, fiber.control(), fiber.out(), fiber.err());
            bind_shell_result(*env, result);
        }
        *env->result = result;
        return result;
    } catch (const ExecutionInterrupted& interrupted) {
        *env->result = LirnValue();
        // A SQL statement's own deadline is the block's business; every other interruption passes.
        if (block.language != INTEROP_SQL) throw;
        // Throws if the fiber itself was interrupted; otherwise only the statement's deadline
        // passed, and that becomes an ordinary raise.
        fiber.control().check();
        throw RaiseSignal{interrupted.what()};
    } catch (const RaiseSignal& raised) {
        *env->result = LirnValue();
        span.fail(raised.message);
        // Rethrows the original signal, whereas other exceptions are rebuilt from their text
        // alone.
        throw;
    } catch (const std::exception& error) {
        *env->result = LirnValue();
        span.fail(error.what());
        throw RaiseSignal{error.what()};
    }
}

}  // namespace lirn
