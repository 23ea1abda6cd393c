// Models that call tools: Lirn functions and tool sources offered through both protocols'
// loopback fakes, the rounds of the loop, its limits, and record and replay of a tool-using run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "modules/http.h"
#include "modules/json.h"
#include "orchestration/tool_source.h"
#include "providers/ollama_adapter.h"
#include "providers/openai_adapter.h"
#include "providers/provider_setup.h"
#include "orchestration/interpreter.h"
#include "support/fake_model_server.h"
#include "support/run_script.h"
#include "trace/tracer.h"

namespace lirn {
namespace {

using testing::FakeServer;
using testing::json_quote;
using testing::ok_json;
using testing::Received;
using testing::run_script;
using testing::ScriptRun;

// A call the fake model asks for: the tool's name and its arguments as JSON text.
struct Asked {
    std::string name;
    // Pasted into the reply in two ways: `openai_calls` quotes it as a JSON string, so even text
    // that is no JSON can be sent, while `ollama_calls` inserts it as it is, so there it must be
    // valid JSON or the whole reply is broken.
    std::string arguments;
};

// One wire protocol as the fakes speak it.
struct Protocol {
    const char* provider;
    // Builds a complete reply that asks for the given tools; `text` builds the one that ends the
    // conversation, and `adapter` makes a provider that talks to the server at `base`.
    std::string (*calls)(const std::vector<Asked>& calls);
    std::string (*text)(const std::string& text);
    ProviderPtr (*adapter)(const std::string& base);
};

// Each call gets an id from its position in the answer, so the first is `call_0x` and the second
// `call_1x`. The tests look for these ids in the tool turns to see which result belongs to which
// call. Numbering restarts with each answer.
std::string openai_calls(const std::vector<Asked>& asked) {
    std::string calls;
    for (size_t i = 0; i < asked.size(); ++i) {
        calls += std::string(i ? "," : "") + R"({"id":"call_)" + std::to_string(i) + R"(x","type":"function","function":{"name":)" +
                 json_quote(asked[i].name) + R"(,"arguments":)" + json_quote(asked[i].arguments) + "}}";
    }
    return ok_json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" + calls +
                   R"(]},"finish_reason":"tool_calls"}],"usage":{"total_tokens":5}})");
}

std::string openai_text(const std::string& text) {
    return ok_json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + json_quote(text) +
                   R"(},"finish_reason":"stop"}],"usage":{"total_tokens":7}})");
}

// Calls carry no id in this protocol, and the arguments are a JSON object rather than a quoted
// string. A tool turn therefore refers to its call by the tool's name.
std::string ollama_calls(const std::vector<Asked>& asked) {
    std::string calls;
    for (size_t i = 0; i < asked.size(); ++i) {
        calls += std::string(i ? "," : "") + R"({"function":{"name":)" + json_quote(asked[i].name) +
                 R"(,"arguments":)" + asked[i].arguments + "}}";
    }
    return ok_json(R"({"model":"m","message":{"role":"assistant","content":"","tool_calls":[)" + calls +
                   R"(]},"done":true,"done_reason":"stop","prompt_eval_count":2,"eval_count":3})");
}

std::string ollama_text(const std::string& text) {
    return ok_json(R"({"model":"m","message":{"role":"assistant","content":)" + json_quote(text) +
                   R"(},"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":4})");
}

ProviderPtr openai_at(const std::string& base) {
    OpenAISettings settings;
    settings.base_url = base;
    // With retries on, a failed request could be sent again and upset the tests that count
    // requests or check which one came first.
    settings.retries = 0;
    return std::make_shared<OpenAIAdapter>(settings);
}

ProviderPtr ollama_at(const std::string& base) {
    OllamaSettings settings;
    settings.base_url = base;
    settings.retries = 0;
    return std::make_shared<OllamaAdapter>(settings);
}

const Protocol kOpenAI{"openai", openai_calls, openai_text, openai_at};
const Protocol kOllama{"ollama", ollama_calls, ollama_text, ollama_at};

// A fake model that asks for `asked` in its first answer and then answers with the text of
// the tool turns it was sent, so the script's result shows what the tools returned.
class ScriptedModel {
public:
    // The handler keeps a reference to `protocol` but its own copy of `asked`, so the protocol
    // must outlive the model; the two constants above do. The post-increment lets the first
    // request see 0 and get the calls, while all later ones get text. A test that needs the calls
    // again has to make a new model.
    ScriptedModel(const Protocol& protocol, std::vector<Asked> asked)
        : server_([this, &protocol, asked](const Received& request) {
              if (answers_++ == 0) return protocol.calls(asked);
              return protocol.text("answer from " + tool_turns(request));
          }) {}

    // Joins the content of the tool turns in message order, each in brackets, so two results `a`
    // and `b` give `[a][b]`. Turns of other roles are skipped. It expects a `messages` list in
    // which each turn has a role and each tool turn has text as its content.
    static std::string tool_turns(const Received& request) {
        std::string text;
        LirnValue body = json_read_strict(request.body);
        for (const LirnValue& turn : body.find("messages")->items()) {
            if (turn.find("role")->s() == "tool") text += "[" + turn.find("content")->s() + "]";
        }
        return text;
    }

    FakeServer& server() { return server_; }
    // Parses request `i` anew and returns it by value; `at` throws if fewer requests arrived. Keep
    // the result in a local before holding a reference to anything inside it.
    LirnValue body(size_t i) { return json_read_strict(server_.received().at(i).body); }

private:
    // Declared before `server_` because members are built in this order and destroyed in reverse:
    // the counter exists before the server can call the handler and until the server is gone.
    std::atomic<int> answers_{0};
    FakeServer server_;
};

std::string agent_script(const char* provider, const std::string& tools, const std::string& extra = "") {
    return R"(
        func lookup(city) { "Looks up the weather of a city" print("lookup ran for " + city) return "7 degrees in " + city }
        func broken() { raise "no data today" }
        agent Helper { provider )" +
           std::string(provider) + " model m tools = " + tools + " " + extra + R"(
                       task Ask { prompt=["Use the tools"] } }
        main { return Helper("weather in Oslo?") })";
}

// What each protocol sends: the tools in the function shape, then the assistant turn carrying
// the calls and the tool turn carrying the result (with the call's id, or the tool's name).
TEST(ToolLoop, EachProtocolOffersToolsAndSendsTheResultsBack) {
    struct Case {
        const Protocol& protocol;
        const char* arguments;
        // Both turns are compared as whole text, so the keys must stand in the order
        // `json_stringify` writes them, which is alphabetical here.
        const char* assistant_turn;
        const char* tool_turn;
    } cases[] = {
        {kOpenAI, R"({"city":"Oslo"})",
         R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"city\":\"Oslo\"}","name":"lookup"},"id":"call_0x","type":"function"}]})",
         R"({"content":"7 degrees in Oslo","role":"tool","tool_call_id":"call_0x"})"},
        {kOllama, R"({"city":"Oslo"})",
         R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"city":"Oslo"},"name":"lookup"}}]})",
         R"({"content":"7 degrees in Oslo","role":"tool","tool_name":"lookup"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol.provider);
        ScriptedModel model(c.protocol, {{"lookup", c.arguments}});
        ScriptRun run = run_script(agent_script(c.protocol.provider, "[lookup]"), {c.protocol.adapter(model.server().base())});
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(to_string(run.value), "answer from [7 degrees in Oslo]");
        EXPECT_NE(run.output.find("lookup ran for Oslo"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("tool lookup (agent Helper, task Ask)"), std::string::npos) << run.output;

        // One request is answered with the call and the next with text, which ends the loop.
        ASSERT_EQ(model.server().received().size(), 2u);
        EXPECT_EQ(json_stringify(*model.body(0).find("tools")),
                  R"([{"function":{"description":"Looks up the weather of a city","name":"lookup",)"
                  R"("parameters":{"properties":{"city":{}},"required":["city"],"type":"object"}},"type":"function"}])");
        // The parsed body is held in a local because `turns` refers into it; a reference into the
        // temporary from `body(1)` would dangle after the statement.
        LirnValue second = model.body(1);
        const auto& turns = second.find("messages")->items();
        // Two turns open the conversation, so the assistant turn is at index 2 and the tool turn
        // at 3.
        ASSERT_EQ(turns.size(), 4u);
        EXPECT_EQ(json_stringify(turns[2]), c.assistant_turn);
        EXPECT_EQ(json_stringify(turns[3]), c.tool_turn);
        // The tools are offered again along with the results, so the model may ask for more.
        EXPECT_NE(second.find("tools"), nullptr);
    }
}

// Several calls in one answer each get a tool turn, in order; a raise, missing or unknown
// arguments and a tool never offered all reach the model as errors rather than ending the run.
TEST(ToolLoop, EveryCallOfAnAnswerIsAnsweredAndFailuresGoToTheModel) {
    // The calls cover, in order, a success, a raise, a missing argument, an extra argument, a tool
    // that is not offered and arguments that cannot be parsed. The last one needs the OpenAI form,
    // where arguments travel as a string and the reply around them stays valid.
    ScriptedModel model(kOpenAI, {{"lookup", R"({"city":"Rome"})"},
                                  {"broken", "{}"},
                                  {"lookup", "{}"},
                                  {"lookup", R"({"city":"Rome","when":"now"})"},
                                  {"delete_everything", "{}"},
                                  {"lookup", "not json"}});
    ScriptRun run = run_script(agent_script("openai", "[lookup, broken]"), {openai_at(model.server().base())});
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(to_string(run.value),
              "answer from [7 degrees in Rome][error: no data today][error: missing argument 'city']"
              "[error: unknown argument 'when'][error: no tool named 'delete_everything' is offered]"
              "[error: the arguments are not valid JSON]");
    LirnValue second = model.body(1);
    const auto& turns = second.find("messages")->items();
    // Two opening turns, one assistant turn with all six calls and six tool turns make nine, so
    // results start at index 3. The ids tell the three calls of `lookup` apart.
    ASSERT_EQ(turns.size(), 9u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(turns[3 + i].find("tool_call_id")->s(), "call_" + std::to_string(i) + "x");
}

TEST(ToolLoop, AModelThatKeepsAskingStopsAtTheRoundLimit) {
    std::atomic<int> requests{0};
    // This handler answers with a call every time, so only the limit can end the loop.
    FakeServer server([&](const Received&) {
        ++requests;
        return ollama_calls({{"lookup", R"({"city":"Oslo"})"}});
    });
    // The second pair sets nothing in the script and so checks the default limit of 8.
    for (auto [extra, rounds] : {std::pair{"max_tool_rounds = 2", 2}, std::pair{"", 8}}) {
        requests = 0;
        ScriptRun run = run_script(agent_script("ollama", "[lookup]", extra), {ollama_at(server.base())});
        EXPECT_EQ(run.error, "uncaught raise: ProviderError: agent Helper, task Ask: the model still asks for tools after " +
                                 std::to_string(rounds) + " rounds (max_tool_rounds = " + std::to_string(rounds) + ")");
        // The limit counts rounds whose tools are run. With 2, the first two answers have their
        // calls carried out, and the third request is still sent; its answer asks again and raises
        // the error, which makes 3 requests. The default gives 9.
        EXPECT_EQ(requests.load(), rounds + 1);
    }
}

// A tool that never returns is cut by the task's budget, whether it sleeps or loops.
TEST(ToolLoop, TaskTimeoutCutsAToolThatHangs) {
    // The two bodies need the deadline to be noticed in different places: inside one long wait,
    // and between the steps of a loop that does not wait at all.
    for (const char* body : {"sleep(60) return x", "while true { x = x } return x"}) {
        SCOPED_TRACE(body);
        ScriptedModel model(kOllama, {{"stall", R"({"x":1})"}});
        std::string script = std::string("func stall(x) { ") + body + R"( }
            agent Helper { provider ollama model m tools = [stall] task Ask { timeout = 0.5 prompt=["p"] } }
            main { return Helper("go") })";
        auto start = std::chrono::steady_clock::now();
        ScriptRun run = run_script(script, {ollama_at(model.server().base())});
        EXPECT_NE(run.error.find("TimeoutError: task Helper.Ask deadline exceeded"), std::string::npos) << run.error;
        // Five seconds leaves a slow machine ample slack over the 0.5 second budget, yet is far
        // below the 60 second sleep, so waiting for the tool to finish would fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// A stand-in for a declared server's tools. Each call waits (up to a second) for a second
// call to have started, and says whether one did: made in sequence, the first call of a
// round waits alone.
class MeetingSource : public IToolSource {
public:
    std::vector<ToolDefinition> list_tools(const ExecutionControl&) override {
        return {{"read_file", "Reads a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"},
                {"list_dir", "Lists a folder", R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
    }
    ToolResult call_tool(const ToolCall& call, const ExecutionControl& control) override {
        // Counted before the wait so that the other call can see it. The count does not go down
        // again, so a source is good for one round only: any call after the first would find
        // itself `together` even if made in sequence.
        ++started_;
        bool met = false;
        // At most 100 waits of 10 ms, about one second, so calls made in sequence give a readable
        // `alone` instead of hanging. The control is checked on every pass so that the run can cut
        // the wait short.
        for (int i = 0; i < 100 && !met; ++i) {
            control.check();
            met = started_.load() > 1;
            if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Refusal comes after the wait, so a call that fails still counts as the partner of the
        // other one. The second field marks the result as an error, which the model sees with
        // `error: ` in front.
        if (call.arguments_json.find("secret") != std::string::npos) return {"access denied", true};
        return {call.name + " " + call.arguments_json + (met ? " together" : " alone"), false};
    }

private:
    std::atomic<int> started_{0};
};

TEST(ToolLoop, ToolsOfARegisteredSourceRunAtTheSameTime) {
    ScriptedModel model(kOpenAI, {{"read_file", R"({"path":"a.txt"})"}, {"list_dir", R"({"path":"secret"})"}});
    auto source = std::make_shared<MeetingSource>();
    // `mcp.fs` offers all tools of the source that the callback registers under the name `fs`.
    ScriptRun run = run_script(agent_script("openai", "[mcp.fs]"), {openai_at(model.server().base())},
                               [&](Interpreter& interpreter) { interpreter.add_tool_source("fs", source); });
    ASSERT_EQ(run.error, "");
    // Results stand in the order the model asked for them, though the calls overlap.
    EXPECT_EQ(to_string(run.value), R"(answer from [read_file {"path":"a.txt"} together][error: access denied])");
    LirnValue first = model.body(0);
    const auto& tools = first.find("tools")->items();
    ASSERT_EQ(tools.size(), 2u);
    // The source's schema is passed on with its content unchanged, but its keys come out sorted:
    // `properties` now stands before `type`.
    EXPECT_EQ(json_stringify(tools[0]),
              R"({"function":{"description":"Reads a file","name":"read_file","parameters":{"properties":{"path":)"
              R"({"type":"string"}},"type":"object"}},"type":"function"})");
}

// `mcp.NAME.TOOL` offers one tool, written as attributes or as text; a name that is not
// there is an error when the agent is called, before any request.
TEST(ToolLoop, NamedToolsAndUnknownNames) {
    struct Case {
        const char* tools;
        const char* expected;  // the offered names, or the error
    } cases[] = {
        {"[mcp.fs.list_dir]", "list_dir"},
        {R"(["mcp.fs.read_file", lookup, lookup])", "read_file,lookup"},
        {"[lookup, mcp.nothere]", "uncaught raise: ToolError: agent Helper, task Ask: unknown tool source 'mcp.nothere'"},
        {"[mcp.fs.write_file]",
         "uncaught raise: ToolError: agent Helper, task Ask: unknown tool 'mcp.fs.write_file': the source has no such tool"},
        {"[lookp]", "uncaught raise: ToolError: agent Helper, task Ask: unknown tool 'lookp': no function has that name"},
        {"[1 + 2]", "uncaught raise: ToolError: agent Helper, task Ask: tools lists function names, mcp.SERVER and "
                    "mcp.SERVER.TOOL (line 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tools);
        // A new server for each case keeps `received()` to that case's requests. It answers with
        // text at once, since only the offer matters here.
        FakeServer server([](const Received&) { return openai_text("fine"); });
        ScriptRun run = run_script(agent_script("openai", c.tools), {openai_at(server.base())}, [](Interpreter& interpreter) {
            interpreter.add_tool_source("fs", std::make_shared<MeetingSource>());
        });
        // An unexpected error fails the comparison in this branch, and a missing one fails the
        // comparison of names below, so one `expected` field serves both kinds of case.
        if (!run.error.empty()) {
            EXPECT_EQ(run.error, c.expected);
            EXPECT_TRUE(server.received().empty());
            continue;
        }
        std::string names;
        LirnValue body = json_read_strict(server.received().at(0).body);
        for (const LirnValue& tool : body.find("tools")->items()) {
            names += (names.empty() ? "" : ",") + tool.find("function")->find("name")->s();
        }
        EXPECT_EQ(names, c.expected);
    }
}

// A task's own `tools` replace the agent's; tool spans nest under the model call's span, and
// the metrics count the calls.
TEST(ToolLoop, TaskToolsSpansAndMetrics) {
    // Both calls come in one answer, so they fit in `max_tool_rounds = 1`: the limit counts
    // rounds, not calls. The agent's own list names a function that does not exist, which would be
    // an error if it were looked up.
    ScriptedModel model(kOllama, {{"lookup", R"({"city":"Oslo"})"}, {"lookup", R"({"city":"Bergen"})"}});
    Tracer tracer;
    std::mutex mutex;
    std::vector<Span> spans;
    tracer.add_listener([&](const Span& span) {
        // Tools of a round may run at the same time, so spans can be reported from several
        // threads.
        std::lock_guard<std::mutex> lock(mutex);
        spans.push_back(span);
    });
    ScriptRun run = run_script(R"(
        flow F { input = "go" output { metrics = true } }
        func lookup(city) { return city + " 7" }
        agent Helper { provider ollama model m tools = [nothing_at_all]
                       task Ask { tools = [lookup] max_tool_rounds = 1 prompt=["p"] } })",
                               {ollama_at(model.server().base())},
                               [&](Interpreter& interpreter) { interpreter.set_tracer(&tracer); });
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(to_string(run.value), "answer from [Oslo 7][Bergen 7]");
    EXPECT_NE(run.output.find("tool calls=2"), std::string::npos) << run.output;
    SpanId model_span = 0;
    // These point into `spans`, which must not grow while they are in use; the run is over by now.
    std::vector<const Span*> tool_spans;
    for (const Span& span : spans) {
        if (span.kind == "model") model_span = span.span_id;
        if (span.kind == "tool") tool_spans.push_back(&span);
    }
    ASSERT_EQ(tool_spans.size(), 2u);
    for (const Span* span : tool_spans) {
        EXPECT_EQ(span->name, "tool lookup");
        EXPECT_EQ(span->parent_id, model_span);
    }
}

// The process id keeps test processes running side by side from sharing a file. Within one process
// the same name gives the same path.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("lirn_tools_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Each round is one recorded exchange; replay makes the same calls, runs the same functions
// and reaches the same answer without a server.
TEST(ToolLoop, RecordedToolRunReplaysOffline) {
    std::string cassette = temp_path("tools.cassette.jsonl");
    // Starting without a file means the lines counted below can only come from this run.
    std::remove(cassette.c_str());
    std::string script = agent_script("ollama", "[lookup, broken]");
    // Declared outside the block so that its result outlives the fake model, which is gone before
    // the replay starts.
    ScriptRun recorded;
    {
        ScriptedModel model(kOllama, {{"lookup", R"({"city":"Oslo"})"}, {"broken", "{}"}});
        recorded = run_script(script, recording_providers({ollama_at(model.server().base())}, cassette));
    }
    ASSERT_EQ(recorded.error, "");
    std::ifstream in(cassette);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // The recording has one form for calls: arguments as text, although Ollama sent an object, and
    // an empty id because it sent none.
    EXPECT_NE(lines[0].find(R"("tool_calls":[{"arguments":"{\"city\":\"Oslo\"}","id":"","name":"lookup"})"),
              std::string::npos)
        << lines[0];
    // The second request holds the results of the first round. `broken` was the second call of
    // that round, and its turn has the id `call_0_1` although the model gave none.
    EXPECT_NE(lines[1].find(R"("role":"tool","tool_call_id":"call_0_1","tool_name":"broken")"), std::string::npos)
        << lines[1];

    std::ostringstream warnings;
    // No providers are passed in, so the answers have to come from the cassette.
    ScriptRun replayed = run_script(script, replay_providers({}, cassette, warnings));
    ASSERT_EQ(replayed.error, "");
    EXPECT_EQ(to_string(replayed.value), to_string(recorded.value));
    EXPECT_EQ(to_string(replayed.value), "answer from [7 degrees in Oslo][error: no data today]");
    // The line printed by `lookup` shows that the function really ran again, rather than its
    // result being read from the recording.
    EXPECT_NE(replayed.output.find("lookup ran for Oslo"), std::string::npos);
    std::remove(cassette.c_str());
}

}  // namespace
}  // namespace lirn
