// Script execution for the self-check runner: lexing, parsing and one interpreter run per script.
#include "runner/script_runner.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "frontend/source_tree.h"

namespace lirn {

namespace {

constexpr size_t kArenaBytes = 65536;

// A static inside the function is built on first use, so an observer can be set even while other
// files' globals are being initialised. The whole process shares the one observer.
std::function<void(const std::string&)>& script_observer() {
    static std::function<void(const std::string&)> observer;
    return observer;
}

// How a check shows a value: Numbers as an output stream writes them, other kinds by display form,
// followed by the kind when it is not the one the check wanted.
std::string describe(const LirnValue& value, LirnValue::Kind wanted) {
    std::ostringstream out;
    // The stream keeps six significant digits, so a Number that misses 42 by a tiny amount is also
    // shown as 42 in the failure message.
    if (value.is_number()) {
        out << value.number();
    } else {
        out << to_string(value);
    }
    if (value.kind() != wanted) out << " (" << type_name(value) << ")";
    return out.str();
}

}  // namespace

// Replaces the previous observer; an empty function turns observing off, as ParsedScript tests it
// before calling.
void set_script_observer(std::function<void(const std::string& source)> observer) {
    script_observer() = std::move(observer);
}

ParsedScript::ParsedScript(const std::string& source, const std::string& file) : arena_(lirn_arena_new(kArenaBytes)) {
    // Called before parsing, so the observer also sees scripts that turn out to have errors.
    if (script_observer()) script_observer()(source);
    SourceTree tree = read_source(source, file, arena_.get());
    // When this throws, the destructor of ParsedScript does not run, but arena_ is already a
    // complete member and frees the arena. The type is std::runtime_error, so expect_error and its
    // siblings also catch parse errors, and only the text tells them from run errors.
    if (tree.has_errors()) throw std::runtime_error(tree.first_error_text());
    program_ = tree.root;
}

// The tree is freed on return. A result that is a function must therefore not be called by the
// caller, because its record holds a plain pointer to its node.
LirnValue run_with(const std::string& source, const std::string& file,
                   const std::function<void(Interpreter&)>& prepare) {
    // Declared first so the tree outlives the interpreter that reads it.
    ParsedScript script(source, file);
    Interpreter interpreter;
    // run passes nullptr, which becomes an empty function that must not be called.
    if (prepare) prepare(interpreter);
    return interpreter.run(script.program());
}

LirnValue run(const std::string& source) { return run_with(source, "<test>", nullptr); }

LirnValue run_recorded(const std::string& source, ProviderPtr provider) {
    // Capturing by reference is enough, since run_with calls the lambda before it returns.
    return run_with(source, "<recorded-test>", [&](Interpreter& interpreter) { interpreter.register_provider(provider); });
}

std::string run_str(const std::string& source) {
    LirnValue value = run(source);
    switch (value.kind()) {
        case LirnValue::Kind::String:
            return value.s();
        case LirnValue::Kind::Number: {
            // Infinity equals its own truncation, so it has to be excluded first. For example, 42
            // takes this branch, while 0.5 goes on and becomes "0.500000".
            if (std::isfinite(value.number()) && value.number() == std::trunc(value.number())) {
                return number_to_string(value.number());
            }
            // A finite value that gets here has a fraction, so it is below 2^53: at most 16
            // digits, a sign, a point and six decimals, 24 characters in all.
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%f", value.number());
            return buffer;
        }
        case LirnValue::Kind::Bool:
            return value.b() ? "true" : "false";
        // Lists, dictionaries and functions also end up here, so "null" does not prove a Null;
        // check_null does.
        default:
            return "null";
    }
}

// The body follows the model, so it can hold agent settings as well as tasks. The trailing space
// lets callers append a main block directly.
std::string processor(const std::string& body) {
    return "flow F { input=\"FLOW\" debug=false } agent Processor { provider ollama model llama3.2 " + body + " } ";
}

// If the work throws, the exception passes through and no time is returned, so callers that expect
// an error catch it inside the work.
double seconds_taken(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check_failed(const std::string& expected, const std::string& actual, const Where& where) {
    throw std::runtime_error("expected [" + expected + "] got [" + actual + "] at line " +
                             std::to_string(where.line()));
}

void check_number(const LirnValue& value, double expected, const Where& where) {
    // The comparison is exact, without tolerance, and a NaN matches nothing, not even an expected
    // NaN.
    if (value.is_number() && value.number() == expected) return;
    std::ostringstream want;
    want << expected;
    check_failed(want.str(), describe(value, LirnValue::Kind::Number), where);
}

void check_text(const LirnValue& value, const std::string& expected, const Where& where) {
    if (value.is_string() && value.s() == expected) return;
    check_failed(expected, describe(value, LirnValue::Kind::String), where);
}

void check_bool(const LirnValue& value, bool expected, const Where& where) {
    if (value.is_bool() && value.b() == expected) return;
    check_failed(expected ? "true" : "false", describe(value, LirnValue::Kind::Bool), where);
}

void check_null(const LirnValue& value, const Where& where) {
    if (value.is_null()) return;
    check_failed("null", describe(value, LirnValue::Kind::Null), where);
}

void check_kind(const LirnValue& value, LirnValue::Kind kind, const Where& where) {
    if (value.kind() == kind) return;
    // type_name takes a value, so an otherwise unused one is given the wanted kind just to get its
    // name.
    LirnValue sample;
    sample.set_kind(kind);
    check_failed(type_name(sample), describe(value, kind), where);
}

void check_contains(const std::string& text, const std::string& fragment, const Where& where) {
    if (text.find(fragment) != std::string::npos) return;
    check_failed("..." + fragment + "...", text, where);
}

void check_starts_with(const std::string& text, const std::string& prefix, const Where& where) {
    // compare stops at the end of a shorter text and reports a difference, so "Time" against
    // "TimeoutError" fails the check and does not throw out_of_range.
    if (text.compare(0, prefix.size(), prefix) == 0) return;
    check_failed(prefix + "...", text, where);
}

void check_at_most(double value, double limit, const std::string& what, const Where& where) {
    // The limit itself passes, and a NaN fails because the comparison is false.
    if (value <= limit) return;
    std::ostringstream want, got;
    want << what << " <= " << limit;
    got << value;
    check_failed(want.str(), got.str(), where);
}

void check_at_least(double value, double floor, const std::string& what, const Where& where) {
    if (value >= floor) return;
    std::ostringstream want, got;
    want << what << " >= " << floor;
    got << value;
    check_failed(want.str(), got.str(), where);
}

// The reference points into the list, so the list must outlive its use. No return follows
// check_failed because it is declared noreturn.
const LirnValue& item(const LirnValue& list, size_t index, const Where& where) {
    if (list.is_list() && index < list.items().size()) return list.items()[index];
    check_failed("a list with item " + std::to_string(index), describe(list, LirnValue::Kind::List), where);
}

// Exceptions that are not std::runtime_error pass through unchanged. The final throw stands
// outside the try, so it is not mistaken for the work's own error.
std::string error_of(const std::function<void()>& work, const Where& where) {
    try {
        work();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    throw std::runtime_error("assertion failed: caught at line " + std::to_string(where.line()));
}

void expect_error(const std::string& source, const std::string& text, const Where& where) {
    std::string message = error_of([&] { run(source); }, where);
    check_contains(message, text, where);
}

void expect_execution_error(const std::string& source, const std::string& text, const Where& where) {
    try {
        run(source);
    } catch (const std::runtime_error& error) {
        // A mismatch throws from inside the handler, which the same try does not catch, so it
        // reaches the scenario.
        check_contains(error.what(), text, where);
        return;
    }
    throw std::runtime_error("expected execution error: " + text);
}

void expect_arity_error(const std::string& source, const std::string& detail, const Where& where) {
    try {
        run(source);
    } catch (const std::runtime_error& error) {
        // The detail may stop early: "function 'f' expects 2" matches a message that goes on with
        // the count received and the line.
        check_contains(error.what(), "uncaught raise: ArityError: " + detail, where);
        return;
    }
    throw std::runtime_error("expected an arity error");
}

}  // namespace lirn
