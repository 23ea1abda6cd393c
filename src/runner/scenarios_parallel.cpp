// Parallel block scenarios: snapshots, publication order, failures, cancellation and provider concurrency.
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "runner/fixture_providers.h"
#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace lirn::scenarios {

namespace {

// Upper limit, in seconds, for the scenarios that cut a run short. It sits well below the
// sleep(10) in kPause, so a run that waited for a pausing branch to finish by itself would break
// the check.
constexpr double kPromptEnd = 2.0;

// The three flags are positional and easy to swap, so keep the order when adding a call. They are
// set before the provider reaches an interpreter, and callers keep their own pointer to read peak
// and started after the run.
std::shared_ptr<ParallelProvider> parallel_provider(bool concurrent, bool require_overlap, bool slow_mode) {
    auto provider = std::make_shared<ParallelProvider>();
    provider->concurrent = concurrent;
    provider->require_overlap = require_overlap;
    provider->slow_mode = slow_mode;
    return provider;
}

// The task passes the agent's argument on as its input, so replies such as LEFT and RIGHT show
// which branch produced them.
const char* const kEchoTask = R"(task T { input=__input__ prompt=["p"] })";
// The trailing space lets the next func or main be appended directly. Being a plain char pointer,
// it has to be wrapped in std::string before it is joined to another literal.
const char* const kPause = R"(func pause() { sleep(10) return 1 } )";

}  // namespace

// Both branches run the same agent, yet each keeps its own reply. Processor.T.output, read after
// the block, gives the branch declared last, hence the second RIGHT. A peak of at least 2 shows
// the calls really overlapped.
void parallel_real_overlap_and_same_agent_outputs() {
    auto provider = parallel_provider(true, true, false);
    LirnValue result = run_recorded(processor(kEchoTask) + R"(main {
            parallel { a=Processor("LEFT") b=Processor("RIGHT") }
            return a + ":" + b + ":" + Processor.T.output
        })",
                                    provider);
    check_text(result, "LEFT:RIGHT:RIGHT");
    check_at_least(provider->peak.load(), 2, "peak");
}

// A and B ignore "INPUT" because their inputs are literals. C then receives the result of the last
// agent listed, so the answer is LAST even if A finishes later.
void parallel_pipeline_last_declared_result() {
    auto provider = parallel_provider(true, true, false);
    LirnValue result = run_recorded(R"(flow F { input="FLOW" debug=false }
        agent A { provider ollama model llama3.2 task T { input="FIRST" prompt=["a"] } }
        agent B { provider ollama model llama3.2 task T { input="LAST" prompt=["b"] } }
        agent C { provider ollama model llama3.2 task T { input=__input__ prompt=["c"] } }
        main { return "INPUT" >> [A, B] >> C })",
                                    provider);
    check_text(result, "LAST");
    check_at_least(provider->peak.load(), 2, "peak");
}

// Each branch raises its own copy of counter from 0 to 1 and the parent's stays 0, so the sum is 1
// + 1 + 0 = 2. A shared counter, run in order, would give 1 + 2 + 2 = 5.
void parallel_variables_are_snapshots() {
    check_number(run(R"(func increment() { counter = counter + 1 return counter }
        main { counter = 0 parallel { a=increment() b=increment() } return a + b + counter })"),
                 2);
}

// The snapshot reaches into containers: writing values[0] in a branch leaves the parent's list at
// 0, giving 0 + 10 + 20 = 30. A shared list would add another 10 or 20.
void parallel_container_isolation() {
    check_number(run(R"(func change(n) { values[0] = n return n }
        main { values = [0] parallel { a=change(10) b=change(20) } return values[0] + a + b })"),
                 30);
}

// The closures outlive the branches that made them and each keeps its own x: 2 * 4 + 3 * 4 = 20.
void parallel_returned_closures() {
    check_number(run(R"(func make(x) { return (y)=>x*y }
        main { parallel { a=make(2) b=make(3) } return a(4) + b(4) })"),
                 20);
}

// Each branch calls its own copy of f once, so the exported closures carry counter = 1 while the
// parent's is still 0. The calls then return 2, 2 and 1, which makes 5; one shared counter would
// give 3 + 4 + 5 = 12.
void parallel_exported_existing_closure_state() {
    check_number(run(R"(func expose() { f() return f }
        main {
            counter = 0
            f = func() { counter = counter + 1 return counter }
            parallel { a=expose() b=expose() }
            return a() + b() + f()
        })"),
                 5);
}

// The inner block publishes x and y to its own call only: work(2) is 3 + 4 = 7, work(5) is 6 + 7 =
// 13, together 20.
void parallel_nested_blocks() {
    check_number(run(R"(func work(n) { parallel { x=n+1 y=n+2 } return x + y }
        main { parallel { a=work(2) b=work(5) } return a + b })"),
                 20);
}

void parallel_duplicate_targets_source_order() { check_number(run("main { parallel { x=1 x=2 } return x }"), 2); }

void parallel_empty_and_single() { check_number(run("main { parallel {} parallel { x=42 } return x }"), 42); }

// A branch cannot see a sibling's target, so b=a+1 fails. A name assigned inside a called function
// stays in the branch too; only the target written in the block reaches the parent.
void parallel_only_top_level_results_are_published() {
    expect_error("main { parallel { a=1 b=a+1 } }", "undefined variable 'a'");
    const std::string helper = "func helper() { hidden = 7 return 1 } ";
    check_number(run(helper + "main { parallel { a=helper() } return a }"), 1);
    expect_error(helper + "main { parallel { a=helper() } return hidden }", "undefined variable 'hidden'");
}

// Unlike variables, the "shared" memory scope is not snapshotted, so the parent sees both writes.
// Clearing it first keeps earlier entries from satisfying the reads. The result is a, b and the
// re-read right value: L, R, R.
void parallel_shared_memory() {
    check_text(run(R"(func put(key, value) { memory->store(key, value, "shared") return memory->get(key, "shared") }
        main {
            memory->clear("shared")
            parallel { a=put("left", "L") b=put("right", "R") }
            if memory->get("left", "shared") != "L" { return "left write not visible" }
            return a + b + memory->get("right", "shared")
        })"),
               "LRR");
}

// The failed block must publish nothing: a and b keep 10 and 20, so their sum is 30. The time
// limit shows that pause() was interrupted and not waited for.
void parallel_error_cancels_sibling_and_preserves_bindings() {
    LirnValue result;
    double taken = seconds_taken([&] {
        result = run(std::string(kPause) + R"(func fail() { raise "parallel failure" }
            main {
                a = 10 b = 20 caught = ""
                try { parallel { a=pause() b=fail() } } catch err { caught = err }
                return [caught, a + b]
            })");
    });
    check_text(item(result, 0), "parallel failure");
    check_number(item(result, 1), 30);
    check_at_most(taken, kPromptEnd, "seconds");
}

// The flow's own timeout has to interrupt both sleeping branches, and the error must name the flow
// as the source.
void parallel_timeout_cancels_siblings() {
    double taken = seconds_taken([&] {
        expect_execution_error("flow F { timeout=0.03 debug=false } " + std::string(kPause) +
                                   "main { parallel { a=pause() b=pause() } return a + b }",
                               "TimeoutError: flow");
    });
    check_at_most(taken, kPromptEnd, "seconds");
}

// The caller must see the provider's own failure, not the cancellation of the slow sibling, and
// must see it promptly.
void parallel_provider_failure_is_not_hidden() {
    auto provider = parallel_provider(true, true, true);
    std::string message;
    double taken = seconds_taken([&] {
        message = error_of([&] {
            run_recorded(processor(kEchoTask) + R"(main { parallel { a=Processor("SLOW") b=Processor("FAIL") } })",
                         provider);
        });
    });
    check_contains(message, "parallel fixture failure");
    check_at_most(taken, kPromptEnd, "seconds");
}

// With concurrent false the peak has to be exactly 1, so overlap cannot be demanded either. Each
// reply still lands in its own target.
void parallel_legacy_provider_serialized() {
    auto provider = parallel_provider(false, false, false);
    LirnValue result = run_recorded(
        processor(kEchoTask) + R"(main { parallel { a=Processor("L") b=Processor("R") } return a + b })", provider);
    check_text(result, "LR");
    check_eq(1, provider->peak.load());
}

void parallel_bounded_queue() {
    auto provider = parallel_provider(true, true, false);
    std::ostringstream block;
    // Builds v0=Processor("0") v1=Processor("1") and so on; the trailing space separates the
    // branches.
    for (int i = 0; i < 24; ++i) block << "v" << i << "=Processor(\"" << i << "\") ";
    LirnValue result =
        run_recorded(processor(kEchoTask) + "main { parallel { " + block.str() + "} return v0 + v23 }", provider);
    // The outputs are strings, so v0 + v23 joins "0" and "23". Peak may vary between 2 and 8 with
    // scheduling, but all 24 branches must have started.
    check_text(result, "023");
    check_at_least(provider->peak.load(), 2, "peak");
    check_at_most(provider->peak.load(), 8, "peak");
    check_eq(24, provider->started.load());
}

// The block runs inside the agent's own main, where the bare T.output must resolve to the last
// declared call, R. The same value is readable afterwards from the flow as A.T.output.
void parallel_active_agent_frame() {
    check_text(run(R"(flow F { debug=false }
        agent A { provider ollama model llama3 task T {}
            main { parallel { left=A->T("L") right=A->T("R") } return left + right + T.output } }
        main { r = A("x") return r + ":" + A.T.output })"),
               "LRR:R");
}

// A return inside the block makes the whole block fail with a catchable error, and x stays 0
// because its assignment is not published.
void parallel_rejects_control_statements_before_start() {
    LirnValue result = run(R"(main {
            x = 0 caught = ""
            try { parallel { x=1 return 9 } } catch err { caught = err }
            return [caught, x]
        })");
    check_kind(item(result, 0), LirnValue::Kind::String);
    check_starts_with(item(result, 0).s(), "ParallelError:");
    check_number(item(result, 1), 0);
}

// first() sleeps before printing, so output written as it happens would put LAST first. The
// expected text follows the order of the branches in the source.
void parallel_print_source_order() {
    std::ostringstream printed;
    run_with(R"(flow F { debug=false }
        func first() { sleep(0.02) print("FIRST") return 1 }
        func last() { print("LAST") return 2 }
        main { parallel { a=first() b=last() } })",
             "<test>", [&](Interpreter& interpreter) { interpreter.set_output(printed); });
    check_eq<std::string>("FIRST\nLAST\n", printed.str());
}

void parallel_host_cancellation() {
    // The script owns the tree that program() points into, so it has to outlive the run.
    ParsedScript script(std::string("flow F { debug=false } ") + kPause +
                            "main { parallel { a=pause() b=pause() } return a + b }",
                        "<test>");
    Interpreter interpreter;
    CancelFlag flag = interpreter.cancel_flag();
    // The lambda copies the flag handle, and the store through it is what the running interpreter
    // observes.
    std::thread canceller([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flag->store(true);
    });
    std::string message;
    double taken = seconds_taken([&] { message = error_of([&] { interpreter.run(script.program()); }); });
    // Join before the checks: they throw on a mismatch, and destroying a joinable std::thread
    // terminates the process.
    canceller.join();
    check_contains(message, "CancelledError:");
    check_at_most(taken, kPromptEnd, "seconds");
}

// The failure crosses two blocks: boom() stops p, leaves inner() as an error, then stops b and
// reaches the catch with its text unchanged.
void parallel_nested_failure() {
    LirnValue result;
    double taken = seconds_taken([&] {
        result = run(std::string(kPause) + R"(func boom() { raise "nested failure" }
            func inner() { parallel { p=pause() q=boom() } return 1 }
            main { try { parallel { a=inner() b=pause() } } catch err { return err } return "no error" })");
    });
    check_text(result, "nested failure");
    check_at_most(taken, kPromptEnd, "seconds");
}

}  // namespace lirn::scenarios
