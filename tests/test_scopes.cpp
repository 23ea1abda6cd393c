// Name resolution and scopes: what binds where, what a closure sees, and where errors in
// f-string holes and edge conditions point, however names are looked up underneath.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frontend/source_tree.h"
#include "orchestration/interpreter.h"
#include "support/run_script.h"

namespace {

struct Case {
    const char* source;
    const char* expected;  // printed output then the result's display form, or "ERROR line N: message"
};

// The output without the runtime's own log lines.
std::string printed(const std::string& output) {
    std::istringstream lines(output);
    std::string kept, line;
    while (std::getline(lines, line)) {
        if (line.rfind("[lirn]", 0) != 0) kept += line + "\n";
    }
    return kept;
}

// What a run printed and returned; a located error shows its line, which the plain helper drops.
std::string outcome(const std::string& source) {
    LirnArena* arena = lirn_arena_new(65536);
    lirn::SourceTree tree = lirn::read_source(source, "<test>", arena);
    const LirnNode* program = tree.root;
    std::string text;
    if (!tree.parse_errors.empty()) {
        text = "PARSE ERROR: " + tree.parse_errors[0].message;
    } else {
        std::ostringstream out, err;
        lirn::Interpreter interpreter;
        interpreter.set_output(out);
        interpreter.set_diagnostics(err);
        try {
            lirn::LirnValue value = interpreter.run(program);
            text = printed(out.str()) + lirn::to_string(value);
        } catch (const lirn::LocatedError& error) {
            text = printed(out.str()) + "ERROR line " + std::to_string(error.line) + ": " + error.what();
        } catch (const std::exception& error) {
            text = printed(out.str()) + "ERROR: " + error.what();
        }
    }
    lirn_arena_free(arena);
    return text;
}

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
}

TEST(Scopes, WhereNamesBind) {
    expect_cases({
        // A closure reads its scope when called, so it sees a later write to a parameter.
        {"func f(n) { g = () => n  n = n + 1  return g() } main { return f(1) }", "2"},
        // ... and a later write at the root.
        {"func get() { return later } main { later = 1  a = get()  later = 2  return a + get() }", "3"},
        // Assigning a name nothing binds binds it at the root, even inside a function.
        {"func put() { z = 7 } main { put() return z }", "7"},
        {"func put(v) { made = v } main { put(1) put(2) return made }", "2"},
        // An assignment to a parameter stays in the call.
        {"func f(x) { x = 9 return x } main { x = 1 return f(5) + x }", "10"},
        // A parameter shadows the root binding of its name, only during its call.
        {"func f(x) { return x } main { x = 1 return f(5) + x }", "6"},
        // The loop variable keeps its last value after the loop, in main and in a function.
        {"main { for i in [1, 2, 3] { } return i }", "3"},
        {"func last(xs) { for v in xs { } return v } main { return last([4, 5]) }", "5"},
        {"func last(xs) { for v in xs { } return v } main { last([4, 5]) return v }",
         "ERROR line 1: undefined variable 'v'"},
        // The catch variable lives in the catch body only.
        {"main { try { raise \"boom\" } catch e { r = e } return r }", "boom"},
        {"main { try { raise \"boom\" } catch e { } return e }", "ERROR line 1: undefined variable 'e'"},
        {"func f(e) { try { raise \"inner\" } catch e { seen = e } return e + \"/\" + seen } main { return f(\"outer\") }",
         "outer/inner"},
        // Recursion: each call has its own parameters.
        {"func fib(n) { if n < 2 { return n } return fib(n - 1) + fib(n - 2) } main { return fib(15) }", "610"},
        {"func down(n) { if n == 0 { return \"\" } r = down(n - 1) return n + r } main { return down(3) }", "321"},
        // A function defined inside a function is bound in the call's scope.
        {"func outer() { func inner() { return 4 } return inner() } main { return outer() }", "4"},
        {"func outer() { func inner() { return 4 } return inner() } main { outer() return inner() }",
         "ERROR line 1: undefined variable 'inner'"},
        // Names bound by a match arm body and undefined names.
        {"main { v = 2 match v { 2 -> { w = v * 10 } _ -> { w = 0 } } return w }", "20"},
        {"main {\n  a = 1\n  return a + missing\n}", "ERROR line 3: undefined variable 'missing'"},
    });
}

// Every call starts from a scope holding its parameters only, however scopes of finished
// calls are reused: nothing of an earlier call, of this function or another, shows through.
TEST(Scopes, EachCallStartsFresh) {
    expect_cases({
        {"func a(x) { return x } func b(y) { return x } main { a(1) return b(2) }",
         "ERROR line 1: undefined variable 'x'"},
        {"func f(v) { if v == 2 { return w } for w in [v] { } return w } main { f(1) return f(2) }",
         "ERROR line 1: undefined variable 'w'"},
        {"func f(v) { for w in [v] { } return w } func g(v) { return w } main { f(1) return g(2) }",
         "ERROR line 1: undefined variable 'w'"},
        {"func f(a, b) { return b } main { f(1, 2) return f(3, 4) }", "4"},
        {"func f(p, p) { for q in [1] { } return p } func g(p, q) { return q } main { f(1, 2) f(3, 4) return g(5, 6) }",
         "6"},
        // A scope a closure captured lives on with the closure, apart from later calls.
        {"func mk(n) { return () => n } main { g = mk(1) h = mk(2) return g() + h() }", "3"},
        // Recursion deeper than the scopes kept for reuse.
        {"func sum(n) { if n == 0 { return 0 } return n + sum(n - 1) } main { return sum(400) }", "80200"},
        // A call's __result__ is its own, made when a block inside it writes it.
        {"func f() { return __result__ } main { shell { printf out } return [f(), __result__.stdout] }",
         "out\n[null, \"out\"]"},
        {"func f() { shell { printf x } try { r = __result__.stdout } catch e { } return r + __result__.stdout } "
         "main { return f() }",
         "x\nxx"},
    });
}

// An agent's body reads the variables of whoever calls it.
TEST(Scopes, AgentCallsSeeTheirCaller) {
    expect_cases({
        {"agent A { main { return secret + __input__ } } func call(secret) { return A(1) } main { return call(41) }",
         "42"},
        {"agent A { main { return __input__ * 2 } } main { return A(21) }", "42"},
    });
}

// Names bound while running, by interop blocks, are found like any other.
TEST(Scopes, NamesBoundAtRunTime) {
    expect_cases({
                // The block's output is passed through, then read back from the names it bound.
        {"main { shell { printf hi } return shell.stdout }", "hi\nhi"},
        {"func f(shell) { shell { printf hi } return shell.stdout } main { return f(1) }", "hi\nhi"},
    });
}

TEST(Scopes, FStringHoles) {
    expect_cases({
        {"main { x = 1 return f\"a{x}b{  }c{1 +}d\" }", "a1bnullcnulld"},
        {"main { d = {k: \"v\"} return f\"{d[\\\"k\\\"]}|{\\\"q\\\"}\" }", "v|q"},
        {"main { x = 1 return f\"out{f\\\"in{x + 1}\\\"}\" }", "outin2"},
        {"func f(n) { return f\"n={n}\" } main { return f(3) + f(4) }", "n=3n=4"},
        // A hole sees a later write like any expression.
        {"main { x = 1 s = () => f\"{x}\" x = 2 return s() }", "2"},
        {"main { return f\"a\\{b}\\n{1}\" }", "a{b}\n1"},
        // An error in a hole is located in the hole's own text.
        {"main {\n  x = 1\n  return f\"x={y}\"\n}", "ERROR line 1: undefined variable 'y'"},
        {"main {\n  return f\"x={\n\n nope}\"\n}", "ERROR line 3: undefined variable 'nope'"},
        // A function made in a hole can be called after the template is done with.
        {"main { return f\"{(n) => n}\".length() > 0 }", "true"},
    });
}

TEST(Scopes, EdgeConditions) {
    const char* agents = "flow Main { input = \"x\" } "
                         "agent A { main { return {score: 0.9} } } "
                         "agent B { main { return \"took B\" } } ";
    expect_cases({
        {(std::string(agents) + "graph { A -> B [condition = \"score > 0.5\"] A -> done B -> done }").c_str(),
         "took B"},
        {(std::string(agents) + "graph { A -> B [condition = \"score > 0.95\"] A -> done B -> done }").c_str(),
         "{\"score\": 0.9}"},
        {(std::string(agents) + "graph { A -> B [condition = \"score >\"] A -> done B -> done }").c_str(),
         "{\"score\": 0.9}"},
        // A typo in a condition is an undefined name, located in the condition's text.
        {(std::string(agents) + "graph { A -> B [condition = \"scroe > 0.5\"] A -> done }").c_str(),
         "ERROR line 1: undefined variable 'scroe'"},
    });
}

}  // namespace
