// Scenarios of time budgets, cancellation and provider failures.
#include <chrono>
#include <memory>
#include <thread>

#include "runner/fixture_providers.h"
#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace lirn::scenarios {

namespace {

// Interrupted sleeps and loops must end well before their 10-second work would.
constexpr double kPromptEnd = 2.0;

// The default argument is evaluated at the call, so Where::current() names the scenario's own
// line, and passing it on keeps failures pointing there. The text is checked first: a wrong
// message throws out of seconds_taken, and the time is then never compared.
void expect_prompt_error(const std::string& source, const std::string& text, const Where& where = Where::current()) {
    double taken = seconds_taken([&] { expect_execution_error(source, text, where); });
    check_at_most(taken, kPromptEnd, "seconds", where);
}

// Cancels an interpreter's run, either before it starts or 20 ms into a sleep, then clears
// the flag and shows that the same interpreter runs to completion again.
void cancellation_case(bool cancel_before) {
    // A sleep of 10 seconds is five times kPromptEnd, so a run that ignores the flag cannot pass
    // the time check. Both scripts are declared before the interpreter so that their trees outlive
    // it.
    ParsedScript sleeper("flow F { debug=false } main { sleep(10) return 42 }", "<test>");
    ParsedScript quick("flow F { debug=false } main { sleep(0.01) return 42 }", "<test>");
    Interpreter interpreter;
    const CancelFlag& flag = interpreter.cancel_flag();
    std::thread canceller;
    if (cancel_before) {
        // With the flag already set, run must honour it and not clear it on entry.
        flag->store(true);
    } else {
        // The lambda copies the handle out of the reference, so the thread does not depend on this
        // function's local name for it.
        canceller = std::thread([flag] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            flag->store(true);
        });
    }
    std::string message;
    double taken = seconds_taken([&] { message = error_of([&] { interpreter.run(sleeper.program()); }); });
    // The join comes before the checks, since they throw on a mismatch and destroying a joinable
    // thread terminates the process. It also ensures that no late store(true) can follow the reset
    // below and cancel the second run. With cancel_before no thread was started, and joining it
    // would throw.
    if (canceller.joinable()) canceller.join();
    check_starts_with(message, "CancelledError: execution cancelled");
    check_at_most(taken, kPromptEnd, "seconds");

    flag->store(false);
    // The short sleep takes the second run through the same interruptible path, and 42 shows that
    // it got past it to the return.
    check_number(interpreter.run(quick.program()), 42);
}

}  // namespace

// The loop body makes no call and does not sleep, so the deadline has to be noticed by the loop
// itself.
void timeout_flow_loop() {
    expect_prompt_error("flow F { timeout=0.02 debug=false } main { while true {} }", "TimeoutError: flow");
}

void timeout_flow_sleep() {
    expect_prompt_error("flow F { timeout=0.02 debug=false } main { sleep(10) }", "TimeoutError: flow");
}

// The main block returns at once, so the 0.02 seconds can only run out in delay=10. The value 42
// is given up for the error.
void timeout_flow_post_delay() {
    expect_prompt_error("flow F { timeout=0.02 delay=10 debug=false } main { return 42 }", "TimeoutError: flow");
}

// The flow has no budget here and only the agent's runs out, so the script can catch the error and
// go on. The timing is done by hand because expect_prompt_error needs a script that fails.
void timeout_agent_recovery() {
    LirnValue result;
    double taken = seconds_taken([&] {
        result = run(R"(flow F { debug=false }
            agent Slow { provider ollama model llama3 timeout=0.02 main { sleep(10) return 1 } }
            main { caught = "" try { Slow("x") } catch err { caught = err } return caught + "|continued" })");
    });
    // The whole text is compared, which also fixes that the caught message carries no prefix or
    // line number.
    check_text(result, "TimeoutError: agent Slow deadline exceeded|continued");
    check_at_most(taken, kPromptEnd, "seconds");
}

void timeout_agent_post_delay() {
    expect_prompt_error("flow F { debug=false } agent Slow { timeout=0.02 delay=10 task T {} } main { Slow(42) }",
                        "TimeoutError: agent Slow");
}

// The arrow call names the task directly and T has no budget of its own, so the expected "agent
// Slow" shows that the agent's budget still applies.
void timeout_direct_task_agent_budget() {
    expect_prompt_error("flow F { debug=false } agent Slow { timeout=0.02 task T { delay=10 } } main { Slow->T(42) }",
                        "TimeoutError: agent Slow");
}

// The second call goes to the same agent after its task ran out of time, so getting 42 back shows
// that the spent budget does not carry over to Fast.
void timeout_task_recovery() {
    LirnValue result;
    double taken = seconds_taken([&] {
        result = run(R"(flow F { debug=false }
            agent A { task Slow { timeout=0.02 delay=10 } task Fast {} }
            main { caught = "" try { A->Slow(1) } catch err { caught = err } return [caught, A->Fast(42)] })");
    });
    // The kind is checked before s() reads the item as a string.
    check_kind(item(result, 0), LirnValue::Kind::String);
    check_starts_with(item(result, 0).s(), "TimeoutError: task A.Slow");
    check_number(item(result, 1), 42);
    check_at_most(taken, kPromptEnd, "seconds");
}

// The smallest enclosing budget wins: 0.02 on the flow against 100 on the agent and the task. The
// catch would turn a catchable error into 42, so the expected failure also shows that a script
// cannot swallow the flow's own timeout.
void timeout_parent_cannot_be_extended() {
    expect_prompt_error(R"(flow F { timeout=0.02 debug=false }
        agent A { timeout=100 task T { timeout=100 delay=10 } }
        main { try { A(1) } catch err { return 42 } })",
                        "TimeoutError: flow");
}

void timeout_invalid_values() {
    // The escaped quotes belong to the script, so the second case reads timeout="bad". Each value
    // is tried on the flow, the agent and the task, nine scripts in all.
    for (const char* bad : {"-1", "\"bad\"", "999999999999999999999"}) {
        std::string value = bad;
        // The search is case-sensitive, so an expired budget such as "TimeoutError: agent Slow
        // deadline exceeded" does not satisfy it; the message has to name the setting.
        expect_execution_error("flow F { timeout=" + value + " debug=false } main { return 1 }", "timeout");
        expect_execution_error("flow F { debug=false } agent A { timeout=" + value + " task T {} } main { return A(1) }",
                               "timeout");
        expect_execution_error("flow F { debug=false } agent A { task T { timeout=" + value + " } } main { return A(1) }",
                               "timeout");
    }
}

// Zero sets no deadline of its own: with zero at all three levels the script finishes, while a
// task with zero under a flow of 0.02 is still stopped by the flow.
void timeout_zero_inherits() {
    check_number(run("flow F { timeout=0 debug=false } agent A { timeout=0 task T { timeout=0 } } main { return A(42) }"),
                 42);
    expect_prompt_error("flow F { timeout=0.02 debug=false } agent A { task T { timeout=0 delay=10 } } main { return A(42) }",
                        "TimeoutError: flow");
}

void cancel_before_run_and_reset() { cancellation_case(true); }

void cancel_sleep_and_reset() { cancellation_case(false); }

void provider_error_recovery() {
    auto provider = std::make_shared<FailingProvider>();
    // The last error is read before the second call to Processor, so a success there cannot affect
    // what typeof sees.
    LirnValue result = run_recorded(processor(R"(task T { input=__input__ prompt=["generate"] })") + R"(
        main {
            caught = ""
            try { Processor(1) } catch err { caught = err }
            last = __last_llm_error__
            return [caught, typeof(last), Processor(1)]
        })",
                                    provider);
    check_kind(item(result, 0), LirnValue::Kind::String);
    check_starts_with(item(result, 0).s(), "ProviderError:");
    check_contains(item(result, 0).s(), "fixture disconnected");
    check_text(item(result, 1), "string");
    check_text(item(result, 2), "recovered");
    // One call failed and one recovered, so neither was repeated behind the script's back.
    check_eq(2, provider->calls);
}

void provider_error_stops_tasks() {
    auto provider = std::make_shared<FailingProvider>();
    std::string message = error_of([&] {
        run_recorded(processor(R"(task First { prompt=["first"] } task Next { prompt=["next"] })") +
                         "main { return Processor(1) }",
                     provider);
    });
    check_contains(message, "ProviderError:");
    // A single call shows that Next never reached the provider after First failed.
    check_eq(1, provider->calls);
}

void provider_missing_is_error() {
    expect_error(processor(R"(task T { prompt=["generate"] })") + "main { Processor(1) }",
                 "uncaught raise: ProviderError: provider 'ollama' is not registered");
}

void provider_budget_reaches_adapter() {
    auto provider = std::make_shared<FailingProvider>();
    // The slow fixture keeps the call open, so the agent's budget runs out inside the provider.
    provider->slow = true;
    std::string message;
    double taken = seconds_taken([&] {
        message = error_of([&] {
            run_recorded(R"(flow F { input="FLOW" debug=false }
                agent A { provider ollama model llama3.2 timeout=0.02 task T { prompt=["generate"] } }
                main { A(1) })",
                         provider);
        });
    });
    check_contains(message, "TimeoutError: agent A");
    check_at_most(taken, kPromptEnd, "seconds");
    // The count proves that the provider was entered; a timeout raised before the call would leave
    // it at 0.
    check_eq(1, provider->calls);
}

// The only edge is taken on success, so the failure has no route in the graph and must leave the
// run as an error.
void graph_unhandled_provider_error() {
    auto provider = std::make_shared<FailingProvider>();
    std::string message = error_of([&] {
        run_recorded(R"(flow F { input="FLOW" debug=false }
            agent A { provider ollama model llama3.2 task T { prompt=["generate"] } }
            graph { A -> done [on_success] })",
                     provider);
    });
    check_contains(message, "ProviderError:");
    check_eq(1, provider->calls);
}

}  // namespace lirn::scenarios
