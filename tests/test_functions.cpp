// Function values: the dictionary every function answers as, calls only of functions the
// interpreter made, closures over live scopes, and scopes freed once no function needs them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/source_tree.h"
#include "core/env.h"
#include "runtime/frame_collector.h"
#include "orchestration/interpreter.h"
#include "support/run_script.h"

using lirn::Env;
using lirn::EnvPtr;
using lirn::FrameCollector;
using lirn::FunctionRecord;
using lirn::LirnValue;
using lirn::testing::result_text;
using lirn::testing::run_script;

namespace {

// Goes in front of each `main` body that expect_cases runs. `make` returns an arrow that captures
// `x`, so make(1)(1) gives 2, while `named` supplies a function that is not an arrow. The trailing
// space keeps the text that follows apart from the closing brace.
const std::string kPrelude =
    "func make(x) { return (y) => x + y } func named(a) { return a } flow F { debug = false } ";

// `main` holds only the statements of the body, as expect_cases adds the braces and the prelude.
// `expected` is compared as text, so a number is written "7" and a boolean "true".
struct Case {
    std::string main;
    std::string expected;
};

// Each case is a script of its own, so variables don't carry over between cases. EXPECT_EQ lets
// the rest run after a failure, and the streamed body tells which case failed.
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(result_text(kPrelude + "main { " + c.main + " }"), c.expected) << c.main;
}

TEST(Functions, AnswerAsTheirFourEntryDictionary) {
    expect_cases({
        {"return typeof(make(1)) + typeof(named)", "dictdict"},
        {"f = make(1) return f[\"__func__\"] + \"|\" + f.__is_arrow__ + \"|\" + named.__is_arrow__", "func|true|false"},
        {"f = make(1) return typeof(f.__node__) + typeof(f.__closure_id__) + typeof(f.__source__)", "numbernumbernull"},
        // The same keys and values built by hand read, compare and serialise the same way.
        {"f = make(1) d = {\"__func__\": \"func\", \"__node__\": f.__node__, \"__is_arrow__\": true, "
         "\"__closure_id__\": f.__closure_id__} "
         "return (f == d) + \"|\" + (json->stringify(f) == json->stringify(d))",
         "true|true"},
        {"f = make(1) n = 0 for k in f { n = n + 1 } m = 0 for k in {\"a\": 1} { m = m + 1 } return n == m", "true"},
        // Every closure made has a number of its own.
        {"f = make(1) g = f return (g == f) + \"|\" + (make(1) == make(1)) + \"|\" + (f < g) + \"|\" + (f > g)",
         "true|false|false|false"},
        // A copy is a dictionary of its own that still runs the same function.
        {"f = make(1) g = f g.extra = 1 return g(1) + \"|\" + f(1) + \"|\" + typeof(f.extra) + \"|\" + g.extra",
         "2|2|null|1"},
        {"fs = [make(1), make(2)] d = {\"f\": make(3)} return fs[1](1) + d[\"f\"](1)", "7"},
        // A source the function carries, from its definition or written later, is bound in each call.
        {"__python_source__ = \"a.py\" func g() { return __python_source__ } __python_source__ = \"b.py\" "
         "h = make(1) h[\"__source__\"] = \"c.py\" "
         "return g() + \"|\" + g.__source__ + \"|\" + h(0) + \"|\" + typeof(make(1).__source__)",
         "a.py|a.py|1|null"},
        {"func k() { return __python_source__ } k[\"__source__\"] = \"c.py\" return k()", "c.py"},
    });
    // The printed form is compared with the serialised form of the same value, not with a fixed
    // string, so the test doesn't depend on which numbers `__node__` and `__closure_id__` hold.
    lirn::testing::ScriptRun run =
        run_script(kPrelude + "main { f = make(1) print(f) print(json->stringify(f)) print(f\"{f}\" == \"\" + f) }");
    ASSERT_EQ(run.error, "");
    std::istringstream lines(run.output);
    std::string printed, serialised, interpolated;
    // This relies on each print ending its line and on the serialised form staying on one line. If
    // output were missing, two empty strings would compare equal below, but the third line must
    // read "true", so the test would still fail.
    std::getline(lines, printed);
    std::getline(lines, serialised);
    std::getline(lines, interpolated);
    EXPECT_EQ(printed, serialised);
    EXPECT_EQ(interpolated, "true");
}

// Equal entries don't make a dictionary callable, and calling one that isn't yields null, not an
// error. Changing `__func__` on a real function stops it being callable, while adding an unrelated
// key does not: g(1) + g.note + h(1) is 2 + 2 + 2 = 6.
TEST(Functions, OnlyFunctionsTheInterpreterMadeAreCalled) {
    expect_cases({
        {"f = make(1) d = {\"__func__\": \"func\", \"__node__\": f.__node__, \"__is_arrow__\": true, "
         "\"__closure_id__\": f.__closure_id__} return typeof(d(1))",
         "null"},
        {"f = make(1) d = json->parse(json->stringify(f)) return typeof(d(1))", "null"},
        {"d = {\"__func__\": \"func\", \"__node__\": 12345, \"__is_arrow__\": false, \"__closure_id__\": 1} "
         "return typeof(d(1))",
         "null"},
        {"g = make(1) g.__func__ = \"plain\" return typeof(g(1))", "null"},
        {"g = make(1) g.note = 2 h = make(1) return g(1) + g.note + h(1)", "6"},
    });
}

// A function's entries are made when first wanted. Copies taken before that, read on several
// threads at once, all see the same four; a write to one copy stays in that copy.
TEST(Functions, EntriesMadeOnFirstReadAreTheSameForEveryCopy) {
    // The null node and scope are enough because this function is never called. The 7 and the true
    // are what the readers below expect under `__closure_id__` and `__is_arrow__`.
    const LirnValue f = LirnValue::make_function(FunctionRecord{nullptr, nullptr, 7, true});
    std::vector<LirnValue> copies(4, f);
    // Must come before the threads start, since the first read through find or entries makes the
    // entries.
    EXPECT_TRUE(copies[0].bare_function()) << "copying alone made the entries";
    std::atomic<int> right{0};
    std::vector<std::thread> readers;
    for (const LirnValue& copy : copies) {
        // Capturing by reference is sound because `copies` is not resized after this point and all
        // threads are joined before it goes out of scope.
        readers.emplace_back([&copy, &right] {
            const LirnValue* id = copy.find("__closure_id__");
            const LirnValue* arrow = copy.find("__is_arrow__");
            // The pointers are tested before they are followed, so a missing entry leaves the
            // count short instead of crashing the thread.
            if (copy.entries().size() == 4 && id && id->number() == 7 && arrow && arrow->b()) ++right;
        });
    }
    // Joining makes the count final before it is read. Destroying a thread that is still joinable
    // would also end the process.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(right.load(), 4);

    // The write goes through `g` alone, so `f` keeps four entries and `g` has five. The added key
    // must not cost `g` its function record, which still carries closure id 7.
    LirnValue g = f;
    g.mut_entries()["note"] = LirnValue::make_number(1);
    EXPECT_EQ(f.entries().size(), 4u);
    EXPECT_EQ(g.entries().size(), 5u);
    ASSERT_NE(g.function(), nullptr);
    EXPECT_EQ(g.function()->closure_id, 7u);
}

// These scripts define their own functions and so skip the prelude. In the `pair` case both
// closures share one scope, so two calls of `inc` make `get` return 2. In the `outer(n)` case each
// call has a scope of its own, giving 3 + 4 = 7.
TEST(Functions, ClosuresSeeLaterWritesToTheirScope) {
    struct ScriptCase {
        std::string script;
        std::string expected;
    } cases[] = {
        {"func make() { x = 1 f = () => x x = 2 return f } main { return make()() }", "2"},
        {"main { n = 1 f = () => n n = 5 return f() }", "5"},
        {"func pair() { c = 0 func inc() { c = c + 1 return c } func get() { return c } return [inc, get] } "
         "main { p = pair() p[0]() p[0]() g = p[1] return g() }",
         "2"},
        {"func outer(n) { func inner() { return n } return inner } main { f = outer(3) g = outer(4) return f() + g() }",
         "7"},
        {"func outer() { func fact(n) { if n <= 1 { return 1 } return n * fact(n - 1) } return fact } "
         "main { return outer()(5) }",
         "120"},
    };
    for (const ScriptCase& c : cases) EXPECT_EQ(result_text(c.script), c.expected) << c.script;
}

// A function value whose record captured `scope`, as the interpreter makes one.
LirnValue function_over(const EnvPtr& scope) {
    return LirnValue::make_function({{"__func__", LirnValue::make_string("func")}}, FunctionRecord{nullptr, scope});
}

// A text held by a scope and by the test: once only the test holds it, the scope has let go
// of its bindings, as it does when it is freed.
struct Probe {
    LirnValue text = LirnValue::make_string("probe");
    explicit Probe(const EnvPtr& scope, const char* name = "probe") { scope->set(name, text); }
    bool released() const { return text.block_holders() == 1; }
};

TEST(FrameCollector, FreesCyclesNothingReaches) {
    // Each shape closes a cycle through a function; `build` returns the scope the function captured.
    struct Shape {
        const char* name;
        EnvPtr (*build)(const EnvPtr& frame);
    } shapes[] = {
        {"bound in its own scope", [](const EnvPtr& frame) {
             frame->set("f", function_over(frame));
             return frame;
         }},
        {"inside a list in its scope", [](const EnvPtr& frame) {
             frame->set("fs", LirnValue::make_list({LirnValue::make_number(1), function_over(frame)}));
             return frame;
         }},
        {"captures a child scope of the frame holding it", [](const EnvPtr& frame) {
             EnvPtr child = Env::make(frame);
             frame->set("f", function_over(child));
             return child;
         }},
        {"two scopes holding each other's functions", [](const EnvPtr& frame) {
             EnvPtr other = Env::make();
             frame->set("f", function_over(other));
             other->set("g", function_over(frame));
             return other;
         }},
    };
    for (const Shape& shape : shapes) {
        FrameCollector collector;
        EnvPtr frame = Env::make();
        EnvPtr captured = shape.build(frame);
        collector.watch(captured, nullptr);
        Probe frame_probe(frame, "frame probe"), captured_probe(captured, "captured probe");
        frame.reset();
        captured.reset();
        ASSERT_FALSE(frame_probe.released()) << shape.name;  // the cycle alone keeps it
        EXPECT_GE(collector.collect(nullptr), 1u) << shape.name;
        EXPECT_TRUE(frame_probe.released()) << shape.name;
        EXPECT_TRUE(captured_probe.released()) << shape.name;
        EXPECT_EQ(collector.watched(), 0u) << shape.name;
    }
}

TEST(FrameCollector, KeepsWhatIsStillReachable) {
    FrameCollector collector;
    EnvPtr globals = Env::make();
    EnvPtr frame = Env::make(globals);
    frame->set("x", LirnValue::make_number(7));
    frame->set("f", function_over(frame));
    collector.watch(frame, globals.get());
    Probe probe(frame);
    LirnValue escaped = *frame->lookup("f");  // a copy held outside the cycle
    globals->set("kept", function_over(frame));
    frame.reset();

    EXPECT_EQ(collector.collect(globals.get()), 0u);
    ASSERT_FALSE(probe.released());
    EXPECT_EQ(escaped.function()->scope->get("x").number(), 7);  // nothing was taken from a reachable scope

    globals->set("kept", LirnValue());
    EXPECT_EQ(collector.collect(globals.get()), 0u);  // the escaped copy still holds it
    escaped = LirnValue();
    EXPECT_EQ(collector.collect(globals.get()), 1u);
    EXPECT_TRUE(probe.released());
}

// A watched scope nothing else holds is let go of soon, not only by the next search: until
// then it and what it binds stay allocated.
TEST(FrameCollector, LetsGoOfScopesAlreadyGone) {
    FrameCollector collector;
    for (int i = 0; i < 5000; ++i) collector.watch(Env::make(), nullptr);
    EXPECT_LT(collector.watched(), 200u);
    EnvPtr kept = Env::make();
    collector.watch(kept, nullptr);
    for (int i = 0; i < 500; ++i) collector.watch(Env::make(), nullptr);
    EXPECT_GE(collector.watched(), 1u);
    EXPECT_EQ(collector.collect(nullptr), 0u);
    EXPECT_EQ(collector.watched(), 1u);
}

// Runs `source` in `interpreter`; the program's arena stays with the test.
LirnValue run_in(lirn::Interpreter& interpreter, const std::string& source, std::vector<LirnArena*>& arenas) {
    // The arena is recorded before parsing so the caller can free it later. It can't be freed
    // here, because functions made by the run may outlive this call and still need the parsed
    // tree.
    arenas.push_back(lirn_arena_new(65536));
    lirn::SourceTree tree = lirn::read_source(source, "<test>", arenas.back());
    EXPECT_FALSE(tree.has_errors());
    return interpreter.run(tree.root);
}

TEST(FrameCollector, FramesOfFunctionsMadeInALoopAreFreedWhileTheProgramRuns) {
    std::vector<LirnArena*> arenas;
    LirnValue probe;  // the text the first call's frame binds
    {
        lirn::Interpreter interpreter;
        std::ostringstream out;
        interpreter.set_output(out);
        interpreter.set_diagnostics(out);
        const std::string functions =
            "func outer(n) { func inner() { return n } return inner } "
            "func local(n) { f = (y) => n + y return f } flow F { debug = false } ";
        LirnValue first = run_in(interpreter, functions + "main { return outer(\"probe\") }", arenas);
        ASSERT_NE(first.function(), nullptr);
        probe = *first.function()->scope->lookup("n");
        first = LirnValue();
        ASSERT_GT(probe.block_holders(), 1u);  // its frame binds `inner`, which holds the frame

        LirnValue total = run_in(interpreter,
                                 functions +
                                     "main { t = 0 i = 0 while i < 5000 { g = outer(i) h = local(i) "
                                     "t = t + g() + h(0) i = i + 1 } return t }",
                                 arenas);
        EXPECT_EQ(total.number(), 2.0 * (4999.0 * 5000.0 / 2.0));
        EXPECT_EQ(probe.block_holders(), 1u);
    }
    for (LirnArena* arena : arenas) lirn_arena_free(arena);
}

}  // namespace
