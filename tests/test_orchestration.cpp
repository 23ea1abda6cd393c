// Agents, tasks, model calls, graph walks and pipelines, driven through scripts
// with scripted provider adapters.
#include <gtest/gtest.h>

#include "modules/json.h"
#include "runner/fixture_providers.h"
#include "orchestration/interpreter.h"
#include "support/run_script.h"

using lirn::Interpreter;
using lirn::LirnValue;
using lirn::RecordingProvider;
using lirn::testing::run_script;

namespace {

// Wraps `body` in an agent named Processor whose flow input is "FLOW", so a test can tell the
// flow's input from an argument passed by the script. The trailing space lets a caller append its
// `main` block directly.
std::string processor(const std::string& body) {
    return "flow F { input=\"FLOW\" debug=false } agent Processor { provider ollama model llama3.2 " + body + " } ";
}

// Folds both outcomes into one string so a single table can hold values and failures. Values go
// through to_string, which prints a string without quotes, so reply text and its expected column
// compare directly.
std::string result_of(const lirn::testing::ScriptRun& run) {
    return run.error.empty() ? lirn::to_string(run.value) : "ERROR: " + run.error;
}

// The cases pin the order of preference. A fenced block yields its body up to the closing fence,
// including the newline before it, while a fence with no newline after its tag yields nothing.
// Otherwise a balanced bracket run is taken: in "{ unclosed [1,2] tail" the open brace never
// closes, so the scan moves on and returns "[1,2]".
TEST(ModelReplies, ExtractJson) {
    struct Case {
        const char* reply;
        const char* extracted;
    } cases[] = {
        {"Sure! {\"a\": {\"b\": 1}} hope that helps", "{\"a\": {\"b\": 1}}"},
        {"text ```json\n{\"a\": 1}\n``` more", "{\"a\": 1}\n"},
        {"list [1, [2]] end", "[1, [2]]"},
        {"{ unclosed [1,2] tail", "[1,2]"},
        {"no brackets at all", ""},
        {"```json without a newline", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Interpreter::extract_json(c.reply), c.extracted) << c.reply;
}

TEST(ModelReplies, ParseJsonValue) {
    // The lenient reader leaves an array as its source text, so the kind is checked as well as the
    // printed form.
    EXPECT_EQ(lirn::to_string(Interpreter::parse_json_value("[1,2]")), "[1,2]");
    EXPECT_TRUE(Interpreter::parse_json_value("[1,2]").is_string());
    LirnValue dict = Interpreter::parse_json_value("{\"a\": \"x\", \"n\": 2}");
    ASSERT_TRUE(dict.is_dict());
    EXPECT_EQ(dict.mut_entries()["a"].s(), "x");
    EXPECT_EQ(dict.mut_entries()["n"].number(), 2);
    // Quotes are not considered when cutting values: a comma inside one cuts it, leaving `"x`.
    EXPECT_EQ(Interpreter::parse_json_value("{\"a\": \"x,y\"}").mut_entries()["a"].s(), "");
    // A value that is missing between the colon and the comma becomes null, and reading continues
    // without an error.
    EXPECT_EQ(Interpreter::parse_json_value("{\"a\": ,\"b\": 1}").mut_entries()["a"].kind(), LirnValue::Kind::Null);
    // Leading white space is skipped and the number ends at the first character that cannot belong
    // to it, so the trailing "x" is dropped.
    EXPECT_EQ(Interpreter::parse_json_value(" \n-2.5x").number(), -2.5);
    EXPECT_TRUE(Interpreter::parse_json_value("true").b());
    EXPECT_TRUE(Interpreter::parse_json_value("").is_null());
    EXPECT_EQ(Interpreter::parse_json_value("\"quoted\"").s(), "quoted");
    // 1e999 is beyond the range of a double, so the text is kept as a string instead of becoming
    // infinity.
    EXPECT_EQ(Interpreter::parse_json_value("1e999").s(), "1e999");
}

// Hostile replies: nesting stops at the reader's depth bound, an unmatched bracket run is
// scanned once, and a passed deadline stops a long read.
TEST(ModelReplies, HostileRepliesAreBoundedAndInterruptible) {
    // Builds 20000 nested dicts around the number 1, with all braces balanced, so that depth is
    // the sole reason for the reader to stop.
    std::string nested;
    for (int i = 0; i < 20000; ++i) nested += "{\"k\":";
    nested += "1" + std::string(20000, '}');
    LirnValue value = Interpreter::parse_json_value(nested);
    // Counts levels with a loop rather than recursion and stops at the first value that is not a
    // dict. The result is the reader's depth bound of 512, not the 20000 levels in the text.
    int levels = 0;
    for (const LirnValue* at = &value; at->is_dict(); at = at->find("k")) ++levels;
    EXPECT_EQ(levels, 512);
    EXPECT_EQ(Interpreter::extract_json(std::string(300000, '[')), "");
    // One closing bracket after 300000 opening ones matches the innermost of them, so the answer
    // is the last two characters.
    EXPECT_EQ(Interpreter::extract_json(std::string(300000, '[') + "]"), "[]");

    // The deadline lies one nanosecond in the past, so it has already passed when the reader first
    // compares it with the clock.
    lirn::ExecutionControl expired;
    expired.deadline = lirn::ExecutionControl::now_ns() - 1;
    expired.label = "flow";
    // The same kind of input returned "" above without a control, so the exception here comes from
    // the deadline and not from the text.
    EXPECT_THROW(Interpreter::extract_json(std::string(300000, '['), &expired), lirn::ExecutionInterrupted);
    EXPECT_THROW(Interpreter::parse_json_value(nested, &expired), lirn::ExecutionInterrupted);

    // Sends both shapes through a whole script as model replies. What they turn into is left open;
    // the requirement is that an output=json task finishes without a script error.
    for (const std::string& reply : {nested, std::string(300000, '[')}) {
        auto provider = std::make_shared<RecordingProvider>(std::vector<std::string>{reply});
        auto run = run_script(processor("task A { input=__input__ output=json prompt=[\"p\"] }") + "main { return Processor->A(1) }",
                              {provider});
        EXPECT_EQ(run.error, "");
    }
}

// Under output=json a reply that is valid JSON, whole or found inside prose, keeps its exact
// value; only what the strict reader refuses is read leniently.
TEST(ModelReplies, ValidJsonIsNeverAltered) {
    // The "{\"a\": 1, \"b\": [2,3],}" case shows which reader was used: its trailing comma makes
    // the strict reader refuse it, and the lenient one keeps the array under "b" as the string
    // "[2,3]". In the first case the comma inside "summary" would cut the value short if it were
    // read leniently.
    struct Case {
        const char* reply;
        const char* value;  // the task's value as compact JSON
    } cases[] = {
        {R"({"summary": "late, broken, and \"crushed\"", "tags": ["a","b"]})",
         R"({"summary":"late, broken, and \"crushed\"","tags":["a","b"]})"},
        {"Result: {\"a\": [1, 2], \"b\": \"x,y\"} as asked", R"({"a":[1,2],"b":"x,y"})"},
        {"```json\n[1, {\"a\": null}]\n```", R"([1,{"a":null}])"},
        {"{\"a\": 1, \"b\": [2,3],}", R"({"a":1,"b":"[2,3]"})"},
        {"no json here", "\"no json here\""},
    };
    for (const Case& c : cases) {
        auto provider = std::make_shared<RecordingProvider>(std::vector<std::string>{c.reply});
        auto run = run_script(processor("task A { input=__input__ output=json prompt=[\"p\"] }") + "main { return Processor->A(1) }",
                              {provider});
        // Comparing compact JSON keeps types apart, since a plain string shows its quotes and a
        // dict does not. A failed run puts its error text into the comparison, so the mismatch
        // explains itself.
        EXPECT_EQ(run.error.empty() ? lirn::json_stringify(run.value) : run.error, c.value) << c.reply;
    }
}

TEST(Tasks, InputsFlowBetweenTasks) {
    // Default replies are numbered by request over the whole run. With two tasks and two calls of
    // Processor, ONE gets reply-1, B's request gets reply-2, TWO gets reply-3, and so B's second
    // input is reply-3. A task with no `input` takes the agent's argument if it is first and the
    // previous task's output otherwise.
    struct Case {
        std::string body;
        std::string main;
        // The length matters as well as the text: `input=Processor->A` reuses A's stored output
        // and gives two requests, while `Processor->A("RERUN")` runs A again and gives three.
        std::vector<std::string> users;  // user message of each request, in order
    } cases[] = {
        {"task A { input=__input__ prompt=[\"p\"] }", "main { Processor(\"ARGUMENT\") }", {"ARGUMENT"}},
        {"task A { input=__input__ prompt=[\"p\"] }", "main { Processor->A(\"TASK_ARGUMENT\") }", {"TASK_ARGUMENT"}},
        {"task A { input=__input__ prompt=[\"p\"] }", "main { \"PIPELINE\" >> Processor }", {"PIPELINE"}},
        {"task A { input=flow.input prompt=[\"p\"] }", "main { Processor(\"ARG\") }", {"FLOW"}},
        {"task A { input=__input__ prompt=[\"first\"] } task B { input=A.output prompt=[\"second\"] }",
         "main { Processor(\"ONE\") Processor(\"TWO\") }",
         {"ONE", "reply-1", "TWO", "reply-3"}},
        {"task A { prompt=[\"first\"] } task B { prompt=[\"second\"] } task C { input=A.output prompt=[\"third\"] }",
         "main { Processor(\"X\") }",
         {"X", "reply-1", "reply-1"}},
        {"task A { input=__input__ prompt=[\"p\"] } task B { input=Processor->A prompt=[\"q\"] }",
         "main { Processor(\"X\") }",
         {"X", "reply-1"}},
        {"task A { input=__input__ prompt=[\"p\"] } task B { input=Processor->A(\"RERUN\") prompt=[\"q\"] }",
         "main { Processor(\"X\") }",
         {"X", "RERUN", "reply-2"}},
    };
    for (const Case& c : cases) {
        auto provider = std::make_shared<RecordingProvider>();
        auto run = run_script(processor(c.body) + c.main, {provider});
        ASSERT_EQ(run.error, "") << c.body << c.main;
        // Must be fatal, because the loop below indexes the recorded requests by the expected
        // count.
        ASSERT_EQ(provider->requests.size(), c.users.size()) << c.body << c.main;
        for (size_t i = 0; i < c.users.size(); ++i) EXPECT_EQ(provider->user(i), c.users[i]) << c.body << c.main;
    }
}

TEST(Tasks, OutputsAndErrors) {
    // Outputs belong to one run of the agent: calling Processor->B("OLD") first does not let A
    // read B.output in the later Processor("NEW") run, where B has not run yet. The two json cases
    // differ by a space because Processor->A returns the parsed dict, printed as {"key": 1}, while
    // Processor returns the reply text as it came.
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {processor("task A { input=__input__ prompt=[\"p\"] }") + "main { Processor(\"ARG\") return Processor.A.output }",
         "reply-1"},
        {processor("task A { input=B.output } task B { input=\"b\" }") + "main { Processor(1) }",
         "ERROR: uncaught raise: task output not available: Processor.B"},
        {processor("task A { input=B.output } task B { input=\"b\" }") + "main { Processor->B(\"OLD\") Processor(\"NEW\") }",
         "ERROR: uncaught raise: task output not available: Processor.B"},
        {processor("task A { input=null } task B { input=A.output }") + "main { return Processor(\"ARG\") }", "null"},
        {processor("task A { input=__input__ output=json prompt=[\"p\"] }") + "main { return Processor->A(\"ARG\") }",
         "{\"key\": 1}"},
        {processor("task A { input=__input__ output=json prompt=[\"p\"] }") + "main { return Processor(\"ARG\") }",
         "{\"key\":1}"},
        {processor("task A { delay=-0.01 }") + "main { Processor(1) }",
         "ERROR: task A: delay must be finite and non-negative"},
        {processor("task A { delay=\"bad\" }") + "main { Processor(1) }", "ERROR: task A: delay must be a number"},
        {processor("task A {}") + "main { return Processor->Missing(1) }",
         "ERROR: uncaught raise: task not found: Processor->Missing"},
        {"flow F { debug=false } agent A { task T {} } main { return A(42) }", "42"},
    };
    for (const Case& c : cases) {
        auto provider = std::make_shared<RecordingProvider>(std::vector<std::string>{"{\"key\":1}"});
        auto run = run_script(c.script, {provider});
        std::string got = result_of(run);
        // Task output replies are scripted only for the json cases; the others see reply-<n>.
        if (c.expected == "reply-1") {
            // A fresh provider restarts the numbering at reply-1, and the result of this second
            // run replaces the first.
            auto plain = std::make_shared<RecordingProvider>();
            got = result_of(run_script(c.script, {plain}));
        }
        EXPECT_EQ(got, c.expected) << c.script;
    }
}

TEST(ModelCalls, RequestFields) {
    auto provider = std::make_shared<RecordingProvider>();
    // The three calls become requests 0, 1 and 2, which differ in their input alone: null, empty
    // and "in".
    auto run = run_script(
        "flow F { debug=false } agent A { provider ollama model m1 compute=\"cpu\" temperature=0.2 max_tokens=99 "
        "task T { prompt=[\"sys1\", \"sys2\"] } } main { A(null) A(\"\") A(\"in\") }",
        {provider});
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(provider->requests.size(), 3u);
    const lirn::LLMRequest& first = provider->requests[0];
    EXPECT_EQ(first.model, "m1");
    // The script sets neither field; both values follow from compute="cpu".
    EXPECT_EQ(first.settings.num_gpu, 0);
    EXPECT_EQ(first.settings.num_thread, 4);
    EXPECT_EQ(first.settings.temperature, 0.2);
    EXPECT_EQ(first.settings.max_tokens, 99);
    // Each prompt entry becomes a system message of its own, so two entries give two messages
    // before any user turn.
    ASSERT_EQ(first.messages.size(), 2u);  // a null input adds no user turn
    EXPECT_EQ(first.messages[0].role, "system");
    EXPECT_EQ(first.messages[1].content, "sys2");
    EXPECT_EQ(provider->requests[1].messages.size(), 2u);  // nor does an empty one
    ASSERT_EQ(provider->requests[2].messages.size(), 3u);
    EXPECT_EQ(provider->requests[2].messages[2].role, "user");

    auto automatic = std::make_shared<RecordingProvider>();
    run_script("flow F { debug=false } agent A { compute=\"auto\" num_gpu=3 task T { prompt=[\"p\"] } } main { A(1) }",
               {automatic});
    ASSERT_EQ(automatic->requests.size(), 1u);
    // compute="auto" wins over the explicit num_gpu=3 in the same agent.
    EXPECT_EQ(automatic->requests[0].settings.num_gpu, -1);
    EXPECT_TRUE(automatic->requests[0].settings.gpu_fallback);
}

TEST(ModelCalls, ProviderErrors) {
    // No provider is passed in, so the lookup of the agent's "ollama" fails and surfaces as a
    // script raise.
    auto run = run_script(processor("task T { prompt=[\"generate\"] }") + "main { Processor(1) }");
    EXPECT_EQ(run.error, "uncaught raise: ProviderError: provider 'ollama' is not registered");

    // This adapter fails its first call and answers "recovered" afterwards, so one script sees
    // both. The caught text lacks the "uncaught raise: " prefix, which appears when an error
    // leaves the script.
    auto failing = std::make_shared<lirn::FailingProvider>();
    run = run_script(processor("task T { prompt=[\"generate\"] }") +
                         "main { try { Processor(1) } catch err { first = err } return first + \"|\" + Processor(1) }",
                     {failing});
    EXPECT_EQ(result_of(run), "ProviderError: ollama/llama3.2: fixture disconnected|recovered");
}

// Agents returning their input plus a suffix, routed by a graph.
std::string graph_program(const std::string& agents, const std::string& graph) {
    // There is no global `main`, so running the program means walking the graph.
    return "flow F { input=\"in\" debug=false } " + agents + " graph { " + graph + " }";
}

TEST(Graphs, Routing) {
    // On a failing node the raised text becomes the value that travels along an on_fail edge,
    // which is why B answers "X-B".
    const std::string failing = "agent A { main { raise \"X\" } } ";
    // The suffix shows both that B ran and what input it was given.
    const std::string echo_b = "agent B { main { return __input__ + \"-B\" } } ";
    // A null result does not follow on_success, so B never adds its suffix. For a failed node,
    // `done` over on_fail turns the error into the result, while `fail`, or having no on_fail
    // edge, lets the raise escape. Conditions see dict fields by name and a plain result as
    // `value`. A true condition takes its edge even when marked on_fail and the node succeeded; a
    // malformed one does not match, so 7 stands.
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {graph_program("agent First { main { return \"1\" } } agent Second { main { return __input__ + \"2\" } } "
                       "agent Third { main { return __input__ + \"3\" } }",
                       "First -> Second [on_success] Second -> Third [on_success] Third -> done"),
         "123"},
        {graph_program("agent A { main { return null } } " + echo_b, "A -> B [on_success]"), "null"},
        {graph_program(failing + echo_b, "A -> B [on_fail]"), "X-B"},
        {graph_program(failing, "A -> done [on_fail]"), "X"},
        {graph_program(failing, "A -> done"), "ERROR: uncaught raise: X"},
        {graph_program(failing, "A -> fail [on_fail]"), "ERROR: uncaught raise: X"},
        {graph_program("agent A { main { return {\"score\": 0.7} } } " + echo_b,
                       "A -> B [condition = \"score > 0.5\"] A -> done"),
         "{\"score\": 0.7}-B"},
        {graph_program("agent A { main { return {\"score\": 0.2} } } " + echo_b,
                       "A -> B [condition = \"score > 0.5\"] A -> done"),
         "{\"score\": 0.2}"},
        {graph_program("agent A { main { return 7 } } " + echo_b, "A -> B [on_fail, condition = \"value > 5\"]"),
         "7-B"},
        {graph_program("agent A { main { return 7 } } " + echo_b, "A -> B [condition = \"(value > 1\"]"), "7"},
    };
    for (const Case& c : cases) EXPECT_EQ(result_of(run_script(c.script)), c.expected) << c.script;
}

TEST(Graphs, RetriesAreLoggedAndCounted) {
    // max_retries counts repeats after the first attempt, so A runs three times here before its
    // own error is reported.
    auto run = run_script(
        "flow F { debug=true output { metrics = true } } agent A { main { raise \"down\" } } "
        "graph { A -> A [on_fail, max_retries = 2] }");
    EXPECT_EQ(run.error, "uncaught raise: down");
    EXPECT_NE(run.output.find("[lirn]   retry 1/2\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[lirn]   retry 2/2\n"), std::string::npos);
    EXPECT_EQ(run.output.find("retry 3/2"), std::string::npos);

    // The metrics block is printed even with debug=false.
    run = run_script(
        "flow F { debug=false output { metrics = true } } agent A { main { return __input__ } } "
        "graph { A -> done }");
    EXPECT_NE(run.output.find("  A  retries=0\n"), std::string::npos) << run.output;
}

// A cycle walks without native recursion and stops at the step limit or at its budget.
TEST(Graphs, CyclesStopAtTheStepLimitOrTheBudget) {
    const std::string echo = "agent A { main { return __input__ } } agent B { main { return __input__ } } ";
    const std::string limit = "ERROR: uncaught raise: GraphError: agent graph exceeded 10000 steps";
    EXPECT_EQ(result_of(run_script(graph_program(echo, "A -> B B -> A"))), limit);
    // Each retry uses up a step, so a retry budget above the limit cannot keep the walk going.
    EXPECT_EQ(result_of(run_script(graph_program("agent A { main { raise \"down\" } } ",
                                                 "A -> A [on_fail, max_retries = 1000000]"))),
              limit);
    // Each step sleeps about 10 ms, so the 0.2 s budget ends the walk after some 20 steps, long
    // before the step limit.
    EXPECT_EQ(result_of(run_script("flow F { timeout = 0.2 debug=false } "
                                   "agent A { main { sleep(0.01) return __input__ } } graph { A -> A }")),
              "ERROR: uncaught raise: TimeoutError: flow deadline exceeded");
}

TEST(Graphs, TaskGraphsAndPipelines) {
    auto provider = std::make_shared<RecordingProvider>();
    // The agent's value is what its `main` returns, not the last task's reply. Unused has no edge
    // in the graph, and the count of two requests below proves that it did not run.
    auto run = run_script(
        "flow F { debug=false } agent Pipeline { task Step1 { input=__input__ prompt=[\"a\"] } "
        "task Step2 { prompt=[\"b\"] } task Unused { prompt=[\"c\"] } "
        "task_graph { Step1 -> Step2 [on_success] Step2 -> done } main { run task_graph return \"done\" } } "
        "main { return Pipeline(\"IN\") }",
        {provider});
    EXPECT_EQ(result_of(run), "done");
    ASSERT_EQ(provider->requests.size(), 2u);
    EXPECT_EQ(provider->user(0), "IN");
    EXPECT_EQ(provider->user(1), "reply-1");

    EXPECT_EQ(result_of(run_script("flow F { debug=false } agent P { main { return __input__ + \"P\" } } "
                                   "agent R { main { return __input__ + \"R\" } } main { return \"x\" >> P >> R }")),
              "xPR");
    // A stage may be a plain expression: 2 is bound to __input__ and the whole of `__input__ * 3`
    // is evaluated, giving 6.
    EXPECT_EQ(result_of(run_script("flow F { debug=false } main { return 2 >> __input__ * 3 }")), "6");
}

TEST(Logging, Formats) {
    // One script logs an ordinary line and a warning. level = warn drops the first, level = error
    // drops both, and minimal keeps both without their prefixes. An unknown builtin is a warning
    // here and does not end up in the output as an error.
    struct Case {
        const char* output_block;
        const char* expected;
    } cases[] = {
        {"", "[lirn] Executing global main\n[warn] unknown builtin: file->copy\n"},
        {"output { format = minimal }", "Executing global main\nunknown builtin: file->copy\n"},
        {"output { format = json level = warn }", "{\"level\":\"[warn]\",\"msg\":\"unknown builtin: file->copy\"}\n"},
        {"output { format = silent }", ""},
        {"output { level = error }", ""},
    };
    for (const Case& c : cases) {
        auto run = run_script(std::string("flow F { ") + c.output_block + " } main { file->copy(\"a\") }");
        EXPECT_EQ(run.output, c.expected) << c.output_block;
    }
    // debug = false silences the log even with no output block.
    EXPECT_EQ(run_script("flow F { debug = false } main { file->copy(\"a\") }").output, "");
}

}  // namespace
