// Scenarios of agents and tasks: inputs reaching the provider, task output references, formats and delays.
#include <memory>

#include "runner/fixture_providers.h"
#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace lirn::scenarios {

namespace {

// Runs processor(agent_body) followed by `rest` against a fresh recording provider.
std::shared_ptr<RecordingProvider> record(const std::string& agent_body, const std::string& rest,
                                          LirnValue* result = nullptr, std::vector<std::string> replies = {}) {
    // The caller gets the provider back to inspect its requests once the run is over. Without
    // scripted replies, the scenarios below see reply-1, reply-2 and so on, numbered by request.
    auto provider = std::make_shared<RecordingProvider>(std::move(replies));
    LirnValue value = run_recorded(processor(agent_body) + rest, provider);
    // Scenarios that only look at requests pass no result pointer.
    if (result) *result = std::move(value);
    return provider;
}

const char* const kEchoTask = R"(task A { input=__input__ prompt=["p"] })";
// One agent call makes two requests here, the second carrying the first one's reply.
const char* const kChainedTasks = R"(task A { input=__input__ prompt=["first"] } task B { input=A.output prompt=["second"] })";

}  // namespace

// The argument of the call, not the flow's own "FLOW" input, has to become __input__.
void task_agent_argument() {
    auto provider = record(kEchoTask, R"(main { Processor("ARGUMENT") })");
    check_eq<size_t>(1, provider->requests.size());
    check_eq<std::string>("ARGUMENT", provider->user(0));
}

// Calling a single task with an argument must feed __input__ just as calling the agent does.
void task_specific_argument() {
    auto provider = record(kEchoTask, R"(main { Processor->A("TASK_ARGUMENT") })");
    check_eq<size_t>(1, provider->requests.size());
    check_eq<std::string>("TASK_ARGUMENT", provider->user(0));
}

void task_pipeline_argument() {
    auto provider = record(kEchoTask, R"(main { "PIPELINE" >> Processor })");
    check_eq<size_t>(1, provider->requests.size());
    check_eq<std::string>("PIPELINE", provider->user(0));
}

// B must receive A's reply; seeing "ARG" in the second request would mean the reference was
// ignored.
void task_output_reference() {
    auto provider = record(kChainedTasks, R"(main { Processor("ARG") })");
    check_eq<size_t>(2, provider->requests.size());
    check_eq<std::string>("ARG", provider->user(0));
    check_eq<std::string>("reply-1", provider->user(1));
}

// B declares no input and so receives the previous output, reply-1. C names A explicitly, so it
// gets reply-1 again and not B's newer reply-2.
void task_nonadjacent_reference() {
    auto provider = record(R"(task A { prompt=["first"] } task B { prompt=["second"] }
                              task C { input=A.output prompt=["third"] })",
                           R"(main { Processor("ARG") })");
    check_eq<size_t>(3, provider->requests.size());
    check_eq<std::string>("reply-1", provider->user(1));
    check_eq<std::string>("reply-1", provider->user(2));
}

// The name qualified with the agent works both inside the running agent and after it has finished.
// The later read makes no third request.
void task_qualified_reference() {
    LirnValue result;
    auto provider = record(R"(task A { input=__input__ prompt=["first"] } task B { input=Processor.A.output prompt=["second"] })",
                           R"(main { Processor("ARG") return Processor.A.output })", &result);
    check_eq<size_t>(2, provider->requests.size());
    check_eq<std::string>("reply-1", provider->user(1));
    check_text(result, "reply-1");
}

// An arrow without parentheses reads the stored output: a count of 3 would mean that A had been
// run again.
void task_cached_arrow_reference() {
    auto provider = record(R"(task A { input=__input__ prompt=["first"] } task B { input=Processor->A prompt=["second"] })",
                           R"(main { Processor("ARG") })");
    check_eq<size_t>(2, provider->requests.size());
    check_eq<std::string>("reply-1", provider->user(1));
}

// With an argument the arrow does run the task again. A answers reply-1, the rerun reply-2, B
// receives reply-2 and answers reply-3, which is the agent's result.
void task_arrow_explicit_rerun() {
    LirnValue result;
    auto provider =
        record(R"(task A { input=__input__ prompt=["first"] } task B { input=Processor->A("RERUN") prompt=["second"] })",
               R"(main { return Processor("ARG") })", &result);
    check_eq<size_t>(3, provider->requests.size());
    check_eq<std::string>("ARG", provider->user(0));
    check_eq<std::string>("RERUN", provider->user(1));
    check_eq<std::string>("reply-2", provider->user(2));
    check_text(result, "reply-3");
}

// The second call must not reuse outputs of the first. Its A is the third request, so its B has to
// receive reply-3; reply-1 would be stale.
void task_repeated_agent_inputs() {
    auto provider = record(kChainedTasks, R"(main { Processor("ONE") Processor("TWO") })");
    check_eq<size_t>(4, provider->requests.size());
    check_eq<std::string>("ONE", provider->user(0));
    check_eq<std::string>("reply-1", provider->user(1));
    check_eq<std::string>("TWO", provider->user(2));
    check_eq<std::string>("reply-3", provider->user(3));
}

// Tasks run in declared order, so B has no output yet when A asks for it.
void task_forward_reference_rejected() {
    expect_error(processor(R"(task A { input=B.output } task B { input="b" })") + R"(main { Processor("ARG") })",
                 "task output not available");
}

// The direct call gives B an output first, but the following agent call starts afresh and must not
// accept that older value.
void task_stale_reference_rejected() {
    expect_error(processor(R"(task A { input=B.output } task B { input="b" })") +
                     R"(main { Processor->B("OLD") Processor("NEW") })",
                 "task output not available");
}

// An output of null counts as present. B may read it, unlike the output of a task that has not
// run.
void task_null_output_is_valid() {
    check_null(run(processor("task A { input=null } task B { input=A.output }") + R"(main { return Processor("ARG") })"));
}

// An "output" key in a plain dict is ordinary data, even when an agent with task outputs is
// declared beside it.
void task_dict_output_not_intercepted() {
    check_text(run(processor(kEchoTask) + R"(main { data={"output":"ordinary dict"} return data.output })"),
               "ordinary dict");
}

// Reading outputs after the run must not trigger work, so the count stays at 2.
void task_external_output_reads() {
    LirnValue result;
    auto provider = record(kChainedTasks, R"(main { Processor("ARG") return [Processor.A.output, Processor.B.output] })",
                           &result);
    check_text(item(result, 0), "reply-1");
    check_text(item(result, 1), "reply-2");
    check_eq<size_t>(2, provider->requests.size());
}

// In a graph the entry task gets the agent's argument, and B, having no input of its own, gets the
// output of the task before it.
void task_graph_input_contract() {
    LirnValue result;
    auto provider = record(R"(task A { input=__input__ prompt=["first"] } task B { prompt=["second"] }
                              task_graph { A -> B B -> done })",
                           R"(main { return Processor("GRAPH_INPUT") })", &result);
    check_eq<size_t>(2, provider->requests.size());
    check_eq<std::string>("GRAPH_INPUT", provider->user(0));
    check_eq<std::string>("reply-1", provider->user(1));
    check_text(result, "reply-2");
}

// Reviewer is declared after the text built by processor(), so it is a second agent in the same
// flow. Its input is Processor's result, not "PIPE".
void task_pipeline_two_agents() {
    LirnValue result;
    auto provider = record(kEchoTask, R"(
        agent Reviewer { provider ollama model llama3.2 task R { input=__input__ prompt=["review"] } }
        main { return "PIPE" >> Processor >> Reviewer })",
                           &result);
    check_eq<size_t>(2, provider->requests.size());
    check_eq<std::string>("PIPE", provider->user(0));
    check_eq<std::string>("reply-1", provider->user(1));
    check_text(result, "reply-2");
}

// flow.input keeps the flow's declared "FLOW" although the agent is called with "ARG".
void task_explicit_flow_input() {
    auto provider = record(R"(task A { input=flow.input prompt=["p"] })", R"(main { Processor("ARG") })");
    check_eq<size_t>(1, provider->requests.size());
    check_eq<std::string>("FLOW", provider->user(0));
}

// The task has no prompt and passes its input through, so no provider is needed. Only a lower
// bound on time is checked, since a busy machine may take longer.
void task_post_delay() {
    LirnValue result;
    double taken = seconds_taken(
        [&] { result = run(processor("task A { input=__input__ delay=0.05 }") + "main { return Processor(7) }"); });
    check_number(result, 7);
    check_at_least(taken, 0.05, "seconds");
}

// Here the delay belongs to the agent, outside the task.
void agent_post_delay() {
    LirnValue result;
    double taken = seconds_taken(
        [&] { result = run(processor("delay=0.05 task A { input=__input__ }") + "main { return Processor(7) }"); });
    check_number(result, 7);
    check_at_least(taken, 0.05, "seconds");
}

// The script is written out in full because the delay has to sit in the flow header, which
// processor() does not let a caller change.
void flow_post_delay() {
    LirnValue result;
    double taken = seconds_taken([&] { result = run("flow F { input=\"FLOW\" debug=false delay=0.05 } main { return 7 }"); });
    check_number(result, 7);
    check_at_least(taken, 0.05, "seconds");
}

// Negative values are refused on task, agent and flow alike, and a string is refused on a task.
// Just the word "delay" is matched, leaving the rest of the message free to change.
void negative_delay_rejected() {
    expect_error(processor("task A { delay=-0.01 }") + "main { Processor(1) }", "delay");
    expect_error(processor(R"(task A { delay="bad" })") + "main { Processor(1) }", "delay");
    expect_error(processor("delay=-0.01 task A { }") + "main { Processor(1) }", "delay");
    expect_error("flow F { delay=-0.01 debug=false } main { return 1 }", "delay");
}

// Called through the agent, a task with output=json still returns the reply as its raw text.
void task_legacy_output_metadata_preserved() {
    LirnValue result;
    auto provider = record(R"(task A { input=__input__ output=json prompt=["p"] })", R"(main { return Processor("ARG") })",
                           &result, {R"({"key":1})"});
    check_text(result, R"({"key":1})");
    check_eq<size_t>(1, provider->requests.size());
}

// Called directly, the same task returns the reply parsed into a dict, so key reads as the number
// 1. Together with the scenario above this fixes the difference between the two call forms.
void direct_task_output_format_identifier() {
    LirnValue result;
    record(R"(task A { input=__input__ output=json prompt=["p"] })", R"(main { return Processor->A("ARG") })", &result,
           {R"({"key":1})"});
    check_kind(result, LirnValue::Kind::Dict);
    check_number(attr_of(result, "key"), 1);
}

}  // namespace lirn::scenarios
