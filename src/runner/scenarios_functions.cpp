// Scenarios of functions, arity errors, hashing and encoding, host errors and multiple flows.
#include <memory>

#include "runner/fixture_providers.h"
#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace lirn::scenarios {

void function_basic() { check_number(run("func add(a,b) { return a+b } main { return add(20,22) }"), 42); }

void function_recursion() {
    check_number(run("func fact(n) { if n <= 1 { return 1 } return n * fact(n - 1) } main { return fact(6) }"), 720);
}

void function_anonymous() { check_number(run("main { f=func(x) { return x*3 } return f(7) }"), 21); }

void function_arrow() { check_number(run("main { twice=(x)=>x*2 return twice(21) }"), 42); }

void function_closure() {
    check_number(run("func make(x) { return func(y) { return x + y } } main { add10 = make(10) return add10(5) }"), 15);
}

void function_independent_closures() {
    check_number(run("func make(x) { return (y) => x * y } main { triple = make(3) tenfold = make(10) "
                     "return triple(2) + tenfold(2) }"),
                 26);
}

void function_chained_call() { check_number(run("func make(x) { return (y) => x * y } main { return make(4)(6) }"), 24); }

void function_higher_order() {
    check_number(run("func invoke(f, x) { return f(x) } main { return invoke((x) => x * x, 7) }"), 49);
}

void function_nested_scope() {
    check_number(run("func outer(x) { factor = 3 func inner(y) { return y * factor } return inner(x) + x } "
                     "main { return outer(5) }"),
                 20);
}

void function_parameter_shadowing() {
    check_number(run("func f(x) { return x + 1 } main { x = 100 return x + f(4) }"), 105);
}

void function_early_return() {
    check_number(run("func first_over(limit) { for n in [3, 6, 9, 12] { if n > limit { return n } } return -1 } "
                     "main { return first_over(7) }"),
                 9);
}

void function_arity_missing() {
    expect_arity_error("func add(a,b) { return a+b } main { add(1) }", "function 'add' expects 2 argument(s), got 1");
}

void function_arity_extra() {
    expect_arity_error("func f(x) { return x } main { f(1,2) }", "function 'f' expects 1 argument(s), got 2");
}

void function_arity_anonymous_and_arrow() {
    expect_arity_error("main { f=(x)=>x f() }", "anonymous function expects 1 argument(s), got 0");
    expect_arity_error("main { f=(x)=>x f(1,2) }", "anonymous function expects 1 argument(s), got 2");
}

void function_arity_closure_and_chained() {
    const std::string make = "func make(n) { return (x)=>x+n } ";
    expect_arity_error(make + "main { f=make(10) f() }", "anonymous function expects 1 argument(s), got 0");
    expect_arity_error(make + "main { make(10)(1,2) }", "anonymous function expects 1 argument(s), got 2");
}

void function_arity_higher_order() {
    expect_arity_error("func invoke(f) { return f() } main { invoke((x)=>x) }",
                       "anonymous function expects 1 argument(s), got 0");
}

void function_arity_null_and_zero() {
    check_text(run("func identity(x) { return x } main { return typeof(identity(null)) }"), "null");
    check_number(run("func f() { return 42 } main { return f() }"), 42);
    expect_arity_error("func f() { return 42 } main { f(null) }", "function 'f' expects 0 argument(s), got 1");
}

void function_arity_catch_and_recovery() {
    check_number(run(R"(func add(a,b) { return a+b }
        main {
            pos = -1
            try { add(1) } catch err { pos = err.find("ArityError:") }
            if pos != 0 { return "find gave " + pos }
            return add(20,22)
        })"),
                 42);
}

void function_arity_rejects_before_side_effects() {
    auto provider = std::make_shared<RecordingProvider>();
    LirnValue result = run_recorded(processor(R"(task A { input=__input__ prompt=["p"] })") + R"(
        func f(x) { Processor("body") return x }
        main { try { f(Processor("first"), Processor("extra")) } catch err { return err } })",
                                    provider);
    check_kind(result, LirnValue::Kind::String);
    check_starts_with(result.s(), "ArityError:");
    check_eq<size_t>(0, provider->requests.size());
}

void hash_sha256_vector() {
    check_text(run(R"(main { return hash->sha256("abc") })"),
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

void hash_md5_vector() { check_text(run(R"(main { return hash->md5("abc") })"), "900150983cd24fb0d6963f7d28e17f72"); }

void hash_unsupported_rejected() {
    expect_error(R"(main { return hash->sha1("abc") })", "is not implemented");
    expect_error(R"(main { return hash->sha512("abc") })", "is not implemented");
}

void codec_roundtrip() { check_text(run(R"(main { return codec->b64_decode(codec->b64_encode("Lirn 123")) })"), "Lirn 123"); }

void string_find_literal_contract() {
    check_number(run(R"(main { s="hello 123" return s.find("123") })"), 6);
    check_number(run(R"(main { s="hello 123" return s.find("[0-9]+") })"), -1);
}

void uncaught_raise_is_host_error() { expect_error(R"(main { raise "top-level failure" })", "uncaught raise: top-level failure"); }

void uncaught_function_raise_is_host_error() {
    expect_error(R"(func fail() { raise "function failure" } main { fail() })", "uncaught raise: function failure");
}

void caught_raise_remains_language_signal() {
    check_text(run(R"(main { try { raise "handled" } catch err { return err } })"), "handled");
}

namespace {
const char* const kTwoFlows =
    R"(flow Research { input = "lirn" debug = false } flow Validation { input = "fallback" debug = false } )";
}

void multiple_flow_inputs() {
    check_text(run(std::string(kTwoFlows) + R"(main { return Research.input + ":" + Validation.input })"),
               "lirn:fallback");
}

void direct_agent_uppercase() {
    check_text(run(std::string(kTwoFlows) + R"(
        agent Fetcher { provider ollama model llama3 main { return __input__.upper() } }
        main { return Fetcher(Research.input) })"),
               "LIRN");
}

void multiple_flow_agent_pipeline() {
    check_text(run(std::string(kTwoFlows) + R"(
        agent Fetcher { provider ollama model llama3 main { return __input__.upper() } }
        agent Validator { provider ollama model llama3 main { return __input__ + " validated" } }
        main { return Research.input >> Fetcher >> Validator })"),
               "LIRN validated");
}

}  // namespace lirn::scenarios
