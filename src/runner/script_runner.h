// Script execution and checks for the self-check scenarios: source text in, value or error text out.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>

#include "frontend/ast.h"
#include "core/provider_adapter.h"
#include "orchestration/interpreter.h"
#include "core/value.h"

namespace lirn {

using Where = std::source_location;

// A lexed and parsed program; the arena holding its tree lives as long as this object.
class ParsedScript {
public:
    // Throws "lex error line N: ..." or "parse error line N: ..." for the first diagnostic.
    ParsedScript(const std::string& source, const std::string& file);
    const LirnNode* program() const { return program_; }

private:
    struct ArenaFree {
        void operator()(LirnArena* arena) const { lirn_arena_free(arena); }
    };
    std::unique_ptr<LirnArena, ArenaFree> arena_;
    const LirnNode* program_ = nullptr;
};

// Called with the source of every script a scenario parses, so tools can read the
// scenarios' scripts; none by default.
void set_script_observer(std::function<void(const std::string& source)> observer);

// Parses and runs `source` in a fresh default interpreter; every error propagates.
LirnValue run(const std::string& source);
// Like run, with `provider` registered before the run.
LirnValue run_recorded(const std::string& source, ProviderPtr provider);
// Like run, letting `prepare` configure the interpreter (providers, streams) before the run.
LirnValue run_with(const std::string& source, const std::string& file,
                   const std::function<void(Interpreter&)>& prepare);
// The value of run as text: a String's bytes, a Number in integer or "%f" form, true/false, else "null".
std::string run_str(const std::string& source);

// The common scenario script: flow F with input "FLOW" and the agent Processor around `body`.
std::string processor(const std::string& body);

// Seconds taken by `work`, measured on the monotonic clock.
double seconds_taken(const std::function<void()>& work);

// ---- Checks: each throws std::runtime_error "expected [..] got [..] at line N" on a mismatch ----

[[noreturn]] void check_failed(const std::string& expected, const std::string& actual, const Where& where);

template <typename Expected, typename Actual>
void check_eq(const Expected& expected, const Actual& actual, const Where& where = Where::current()) {
    if (expected == actual) return;
    std::ostringstream want, got;
    want << expected;
    got << actual;
    check_failed(want.str(), got.str(), where);
}

void check_number(const LirnValue& value, double expected, const Where& where = Where::current());
void check_text(const LirnValue& value, const std::string& expected, const Where& where = Where::current());
void check_bool(const LirnValue& value, bool expected, const Where& where = Where::current());
void check_null(const LirnValue& value, const Where& where = Where::current());
void check_kind(const LirnValue& value, LirnValue::Kind kind, const Where& where = Where::current());
void check_contains(const std::string& text, const std::string& fragment, const Where& where = Where::current());
void check_starts_with(const std::string& text, const std::string& prefix, const Where& where = Where::current());
void check_at_most(double value, double limit, const std::string& what, const Where& where = Where::current());
void check_at_least(double value, double floor, const std::string& what, const Where& where = Where::current());

// The item `index` of a List result, failing the check when there is no such item.
const LirnValue& item(const LirnValue& list, size_t index, const Where& where = Where::current());

// `run` must throw a std::runtime_error containing `text`.
void expect_error(const std::string& source, const std::string& text, const Where& where = Where::current());
// The same for interruptions and host errors; says "expected execution error: ..." when nothing is thrown.
void expect_execution_error(const std::string& source, const std::string& text,
                            const Where& where = Where::current());
// `run` must fail with "uncaught raise: ArityError: " + detail.
void expect_arity_error(const std::string& source, const std::string& detail, const Where& where = Where::current());

// The text of the error `work` throws; fails the check when it throws nothing.
std::string error_of(const std::function<void()>& work, const Where& where = Where::current());

}  // namespace lirn
