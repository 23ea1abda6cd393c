// Model adapters against loopback fake servers of each protocol, and record/replay of model exchanges.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "modules/hash.h"
#include "modules/http.h"
#include "modules/json.h"
#include "providers/cassette.h"
#include "providers/ollama_adapter.h"
#include "providers/openai_adapter.h"
#include "providers/provider_setup.h"
#include "runner/fixture_http.h"
#include "support/fake_model_server.h"
#include "support/run_script.h"

namespace lirn {
namespace {

using testing::FakeServer;
using testing::json_quote;
using testing::ok_json;
using testing::Received;
using testing::run_script;
using testing::ScriptRun;

std::string ollama_answer(const std::string& text) {
    return ok_json(R"({"model":"m","message":{"role":"assistant","content":)" + json_quote(text) +
                   R"(},"done":true,"done_reason":"stop","total_duration":12000000,"prompt_eval_count":5,"eval_count":7})");
}

std::string openai_answer(const std::string& text) {
    return ok_json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + json_quote(text) +
                   R"(},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
}

// The last user turn of a request body, read back through the strict reader.
std::string user_text(const Received& request) {
    LirnValue body = json_read_strict(request.body);
    std::string text;
    for (const LirnValue& turn : body.find("messages")->items()) {
        if (turn.find("role")->s() == "user") text = turn.find("content")->s();
    }
    return text;
}

LLMRequest sample_request() {
    LLMRequest request;
    request.provider = "ollama";
    request.model = "llama3.2";
    request.messages = {{"system", "Be brief.", 0}, {"user", "Hello", 0}};
    request.settings.temperature = 0.25;
    request.settings.max_tokens = 64;
    request.settings.has_temperature = true;
    request.settings.has_max_tokens = true;
    return request;
}

ProviderPtr ollama_at(const std::string& base, const std::string& name = "ollama") {
    OllamaSettings settings;
    settings.name = name;
    settings.base_url = base;
    settings.retries = 0;  // failures show at once; retries have tests of their own
    return std::make_shared<OllamaAdapter>(settings);
}

ProviderPtr openai_at(const std::string& base, const std::string& key, const std::string& name = "openai") {
    OpenAISettings settings;
    settings.name = name;
    settings.base_url = base;
    settings.api_key = key;
    settings.key_env = "TEST_LIRN_KEY";
    settings.retries = 0;
    return std::make_shared<OpenAIAdapter>(settings);
}

std::string error_of(IProviderAdapter& adapter, const LLMRequest& request) {
    try {
        adapter.complete(request);
    } catch (const ExecutionInterrupted& interruption) {
        return std::string("interrupted: ") + interruption.what();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A port with nothing listening on it: bound once, then released.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("lirn_providers_" + std::to_string(::getpid()) + "_" + name)).string();
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hash a cassette line should carry: that of its canonical request text.
std::string sha256_of_request_line(const LirnValue& line) { return sha256(json_stringify(*line.find("request"))); }

}  // namespace

TEST(OllamaAdapter, SendsChatRequestAndReadsAnswerFields) {
    FakeServer server([](const Received&) { return ollama_answer("Hi there"); });
    LLMRequest request = sample_request();
    request.settings.num_ctx = 2048;
    request.settings.num_thread = 4;
    request.settings.num_gpu = 0;
    request.settings.low_vram = true;
    request.settings.has_low_vram = true;
    LLMResponse response = ollama_at(server.base() + "/")->complete(request);
    EXPECT_EQ(response.text, "Hi there");
    EXPECT_EQ(response.tokens, 12);
    EXPECT_DOUBLE_EQ(response.latency_ms, 12);
    EXPECT_EQ(response.finish_reason, "stop");

    ASSERT_EQ(server.received().size(), 1u);
    Received got = server.received()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api/chat");
    EXPECT_EQ(got.headers["content-type"], "application/json");
    LirnValue body = json_read_strict(got.body);
    EXPECT_EQ(body.find("model")->s(), "llama3.2");
    EXPECT_TRUE(body.find("stream")->is_bool() && !body.find("stream")->b());
    EXPECT_EQ(json_stringify(*body.find("messages")),
              R"([{"content":"Be brief.","role":"system"},{"content":"Hello","role":"user"}])");
    // Unset optional settings stay out, so the server's own defaults apply.
    EXPECT_EQ(json_stringify(*body.find("options")),
              R"({"low_vram":true,"num_ctx":2048,"num_gpu":0,"num_predict":64,"num_thread":4,"temperature":0.25})");
}

TEST(OllamaAdapter, ScriptReachesServerThroughTheRuntime) {
    FakeServer server([](const Received& request) { return ollama_answer("echo:" + user_text(request)); });
    ScriptRun run = run_script(R"(
        agent Writer { provider ollama model llama3.2 temperature = 0.5 max_tokens = 100 compute = "cpu"
                       task Draft { prompt=["Write one line"] } }
        main { return Writer("about rain") })",
                               {ollama_at(server.base())});
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(to_string(run.value), "echo:about rain");
    LirnValue options = *json_read_strict(server.received().at(0).body).find("options");
    EXPECT_EQ(json_stringify(options),
              R"({"num_gpu":0,"num_predict":100,"num_thread":4,"temperature":0.5})");
}

TEST(OpenAIAdapter, SendsKeyOnlyAsBearerHeader) {
    const std::string key = "sk-test-0123456789abcdef";
    FakeServer server([](const Received&) { return openai_answer("Fine"); });
    LLMRequest request = sample_request();
    request.provider = "openai";
    LLMResponse response = openai_at(server.base() + "/v1", key)->complete(request);
    EXPECT_EQ(response.text, "Fine");
    EXPECT_EQ(response.tokens, 7);
    EXPECT_EQ(response.finish_reason, "length");

    Received got = server.received().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/chat/completions");
    EXPECT_EQ(got.headers["authorization"], "Bearer " + key);
    EXPECT_EQ(got.raw.find(key), got.raw.find("Bearer ") + 7) << "the key appears once, in the header";
    EXPECT_EQ(got.body.find(key), std::string::npos);
    EXPECT_EQ(got.body,
              R"({"max_tokens":64,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hello","role":"user"}],)"
              R"("model":"llama3.2","temperature":0.25})");
}

TEST(OpenAIAdapter, NoKeyMeansNoAuthorizationHeader) {
    FakeServer server([](const Received&) { return openai_answer("ok"); });
    openai_at(server.base(), "")->complete(sample_request());
    EXPECT_EQ(server.received().at(0).headers.count("authorization"), 0u);
}

TEST(OpenAIAdapter, KeyIsNeverSentInClearToAnotherHost) {
    // 192.0.2.0/24 is reserved for documentation: the refusal comes before any connection.
    std::string error = error_of(*openai_at("http://192.0.2.1/v1", "sk-secret-value"), sample_request());
    EXPECT_NE(error.find("plain HTTP"), std::string::npos) << error;
    EXPECT_NE(error.find("TEST_LIRN_KEY"), std::string::npos);
    EXPECT_EQ(error.find("sk-secret-value"), std::string::npos);
    EXPECT_TRUE(is_loopback_url("http://localhost:8080/v1"));
    EXPECT_TRUE(is_loopback_url("http://[::1]:8080"));
    EXPECT_FALSE(is_loopback_url("http://127.example.com/v1"));
}

TEST(ProviderAdapters, FailuresBecomeReadableErrors) {
    struct Case {
        const char* label;
        std::string reply;
        std::string expected;  // "{url}" stands for the adapter's full URL
    };
    std::string big(9u << 20, 'x');
    std::vector<Case> cases = {
        {"ollama error status", HttpFixture::response(R"({"error":"model 'x' not found"})", 404, ""),
         "HTTP 404 from {url}: model 'x' not found"},
        {"openai error object", HttpFixture::response(R"({"error":{"message":"quota exceeded","type":"x"}})", 429, ""),
         "HTTP 429 from {url}: quota exceeded"},
        {"plain text error", HttpFixture::response("upstream down\n", 502, ""), "HTTP 502 from {url}: upstream down"},
        {"malformed body", ok_json("{\"message\": "), "malformed answer from {url}: "},
        {"not an object", ok_json("[1,2]"), "malformed answer from {url}: not a JSON object"},
        {"no content", ok_json(R"({"done":true})"), "malformed answer from {url}: no message content"},
        {"body beyond the limit", ok_json(big), "answer from {url} is larger than the limit of 8388608 bytes"},
    };
    for (const Case& c : cases) {
        FakeServer server([&](const Received&) { return c.reply; });
        for (bool ollama : {true, false}) {
            std::string url = server.base() + (ollama ? "/api/chat" : "/chat/completions");
            ProviderPtr adapter = ollama ? ollama_at(server.base()) : openai_at(server.base(), "");
            std::string expected = c.expected;
            expected.replace(expected.find("{url}"), 5, url);
            if (!ollama && expected.find("no message content") != std::string::npos) {
                expected = "malformed answer from " + url + ": no choices";
            }
            std::string error = error_of(*adapter, sample_request());
            EXPECT_EQ(error.substr(0, expected.size()), expected) << c.label << (ollama ? " (ollama)" : " (openai)");
        }
    }
    std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
    EXPECT_EQ(error_of(*ollama_at(refused), sample_request()), "connection refused: " + refused + "/api/chat");
    EXPECT_EQ(error_of(*openai_at(refused, ""), sample_request()), "connection refused: " + refused + "/chat/completions");
}

TEST(ProviderAdapters, ScriptSeesProviderErrorWithServerMessage) {
    FakeServer server([](const Received&) {
        return HttpFixture::response(R"({"error":"model 'nope' not found"})", 404, "");
    });
    ScriptRun run = run_script(R"(
        agent A { provider ollama model nope task T { prompt=["p"] } }
        main { try { A(1) } catch err { return err } })",
                               {ollama_at(server.base())});
    EXPECT_EQ(to_string(run.value),
              "ProviderError: ollama/nope: HTTP 404 from " + server.base() + "/api/chat: model 'nope' not found");
}

// A server that holds every request until released, as a model that never answers.
struct SilentServer {
    std::atomic<bool> released{false};
    FakeServer server{[this](const Received&) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!released && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ollama_answer("too late");
    }};
    ~SilentServer() { released = true; }
};

TEST(ProviderAdapters, TaskDeadlineCutsAPendingRequest) {
    SilentServer silent;
    auto start = std::chrono::steady_clock::now();
    ScriptRun run = run_script(R"(
        agent A { provider ollama model m task T { timeout = 0.3 prompt=["p"] } }
        main { return A(1) })",
                               {ollama_at(silent.server.base())});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(run.error.find("TimeoutError: task A.T deadline exceeded"), std::string::npos) << run.error;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(ProviderAdapters, FailingParallelSiblingCutsAPendingRequest) {
    SilentServer silent;
    auto start = std::chrono::steady_clock::now();
    ScriptRun run = run_script(R"(
        agent A { provider ollama model m task T { prompt=["p"] } }
        func fail() { sleep(0.2) raise "sibling failed" }
        main { parallel { a = A(1) b = fail() } return a })",
                               {ollama_at(silent.server.base())});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(run.error.find("sibling failed"), std::string::npos) << run.error;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(ProviderAdapters, CancellationCutsAPendingRequest) {
    SilentServer silent;
    for (bool ollama : {true, false}) {
        ProviderPtr adapter = ollama ? ollama_at(silent.server.base()) : openai_at(silent.server.base(), "k");
        auto flag = std::make_shared<std::atomic<bool>>(false);
        LLMRequest request = sample_request();
        request.control = std::make_shared<ExecutionControl>(flag);
        std::thread canceller([flag] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            flag->store(true);
        });
        auto start = std::chrono::steady_clock::now();
        std::string error = error_of(*adapter, request);
        auto elapsed = std::chrono::steady_clock::now() - start;
        canceller.join();
        EXPECT_EQ(error, "interrupted: CancelledError: execution cancelled");
        EXPECT_LT(elapsed, std::chrono::seconds(5));
    }
}

TEST(ProviderAdapters, OwnTimeoutEndsARequestTheCallerDidNotBound) {
    SilentServer silent;
    OllamaSettings settings;
    settings.base_url = silent.server.base();
    settings.timeout = 0.2;
    EXPECT_EQ(error_of(*std::make_shared<OllamaAdapter>(settings), sample_request()),
              "no answer from " + silent.server.base() + "/api/chat within 0.2 s");
}

TEST(OpenAIAdapter, KeyStaysOutOfErrorsLogsAndCassettes) {
    const std::string key = "sk-live-SECRET-4242424242";
    // A careless server quotes the Authorization header back, in errors and answers alike.
    std::atomic<int> calls{0};
    FakeServer server([&](const Received& request) {
        std::string header = request.headers.count("authorization") ? request.headers.at("authorization") : "";
        if (calls++ == 0) return HttpFixture::response(R"({"error":{"message":"bad key )" + header + R"("}})", 401, "");
        return openai_answer("you sent " + header);
    });
    std::string cassette = temp_path("secret.cassette.jsonl");
    std::remove(cassette.c_str());
    auto recording = recording_providers({openai_at(server.base(), key)}, cassette);
    ScriptRun run = run_script(R"(
        flow F { output { level = debug } }
        agent A { provider openai model gpt task T { prompt=["p"] } }
        main { first = "" try { A(1) } catch err { first = err } print(first) return [first, A(2)] })",
                               recording);
    ASSERT_EQ(run.error, "");
    std::string all = to_string(run.value) + run.output + read_all(cassette);
    EXPECT_NE(all.find("bad key Bearer [redacted]"), std::string::npos) << all;
    EXPECT_EQ(all.find(key), std::string::npos) << all;
    EXPECT_EQ(server.received().at(1).headers["authorization"], "Bearer " + key);
    std::remove(cassette.c_str());
}

// The body each adapter sends for a script: only the settings it names, passed through under
// the names each service uses, and JSON mode for a task that reads JSON.
TEST(ProviderAdapters, RequestsCarryOnlyWhatTheScriptSet) {
    struct Case {
        const char* agent_settings;
        const char* task;
        bool openai_json_mode;
        const char* ollama;  // the body without model, messages and stream
        const char* openai;  // the body without model and messages
    } cases[] = {
        {"", "T", true, "{}", "{}"},
        {"temperature = 0 max_tokens = 50 seed = 7 top_p = 0.9 stop = [\"END\", \"##\"]", "T", true,
         R"({"options":{"num_predict":50,"seed":7,"stop":["END","##"],"temperature":0,"top_p":0.9}})",
         R"({"max_completion_tokens":50,"seed":7,"stop":["END","##"],"temperature":0,"top_p":0.9})"},
        {"stop = \"END\" f16_kv = false", "J", true, R"({"format":"json","options":{"f16_kv":false,"stop":["END"]}})",
         R"({"response_format":{"type":"json_object"},"stop":["END"]})"},
        {"", "J", false, R"({"format":"json"})", "{}"},
    };
    FakeServer ollama([](const Received&) { return ollama_answer("{}"); });
    FakeServer openai([](const Received&) { return openai_answer("{}"); });
    for (const Case& c : cases) {
        OpenAISettings settings;
        settings.base_url = openai.base();
        settings.max_tokens_field = "max_completion_tokens";
        settings.json_mode = c.openai_json_mode;
        std::string script = std::string("agent O { provider ollama model m ") + c.agent_settings +
                             " task T { prompt=[\"p\"] } task J { output=json prompt=[\"p\"] } } "
                             "agent A { provider openai model m " + c.agent_settings +
                             " task T { prompt=[\"p\"] } task J { output=json prompt=[\"p\"] } } "
                             "main { O->" + c.task + "(1) A->" + c.task + "(1) }";
        ScriptRun run = run_script(script, {ollama_at(ollama.base()), std::make_shared<OpenAIAdapter>(settings)});
        ASSERT_EQ(run.error, "") << script;
        LirnValue ollama_body = json_read_strict(ollama.received().back().body);
        LirnValue openai_body = json_read_strict(openai.received().back().body);
        for (const char* key : {"model", "messages", "stream"}) {
            ollama_body.mut_entries().erase(key);
            openai_body.mut_entries().erase(key);
        }
        EXPECT_EQ(json_stringify(ollama_body), c.ollama) << c.agent_settings << " " << c.task;
        EXPECT_EQ(json_stringify(openai_body), c.openai) << c.agent_settings << " " << c.task;
    }
}

// Answers without a plain text: content as a list of parts is joined; a refusal and a tool
// call become errors that say so, the refusal with its text.
TEST(ProviderAdapters, AnswersWithoutPlainText) {
    struct Case {
        bool ollama;
        const char* message;
        const char* expected;  // the text, or "error: " and what the error contains
    } cases[] = {
        {false, R"({"role":"assistant","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]})", "Hello"},
        {false, R"({"role":"assistant","content":null,"refusal":"I can't help with that."})",
         "error: the model refused: I can't help with that."},
        {false, R"({"role":"assistant","content":[{"type":"refusal","refusal":"No."}]})", "error: the model refused: No."},
        {false, R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":"{}"}}]})",
         "error: the model asked to call the tool 'lookup'; tool calls are not supported"},
        {false, R"({"role":"assistant","content":null})", "error: malformed answer from "},
        {true, R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"lookup","arguments":{}}}]})",
         "error: the model asked to call the tool 'lookup'"},
    };
    for (const Case& c : cases) {
        std::string body = c.ollama ? std::string(R"({"model":"m","done":true,"message":)") + c.message + "}"
                                    : std::string(R"({"choices":[{"index":0,"message":)") + c.message + "}]}";
        FakeServer server([&](const Received&) { return ok_json(body); });
        ProviderPtr adapter = c.ollama ? ollama_at(server.base()) : openai_at(server.base(), "");
        std::string got;
        try {
            got = adapter->complete(sample_request()).text;
        } catch (const std::runtime_error& error) {
            got = std::string("error: ") + error.what();
        }
        EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.message;
    }
}

// A 429 asking for a one-second pause is retried once after it, logged with its reason and
// counted; a status that no retry can fix is not retried.
TEST(ProviderAdapters, TransientFailuresAreRetried) {
    std::atomic<int> calls{0};
    FakeServer server([&](const Received& request) {
        if (request.body.find("\"bad\"") != std::string::npos) return HttpFixture::response(R"({"error":"no such model"})", 400, "");
        if (calls++ == 0) return HttpFixture::response(R"({"error":{"message":"slow down"}})", 429, "Retry-After: 1\r\n");
        return openai_answer("fine");
    });
    OpenAISettings settings;
    settings.base_url = server.base();
    auto adapter = std::make_shared<OpenAIAdapter>(settings);
    ScriptRun run = run_script(R"(
        flow F { output { level = debug } }
        agent A { provider openai model m task T { prompt=["p"] } }
        agent B { provider openai model bad task T { prompt=["p"] } }
        main { b = "" try { B(1) } catch err { b = err } return [A(1), b] })",
                               {adapter});
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(to_string(run.value),
              "[\"fine\", \"ProviderError: openai/bad: HTTP 400 from " + server.base() + "/chat/completions: no such model\"]");
    ASSERT_EQ(server.received().size(), 3u);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(adapter->retries(), 1);
    EXPECT_NE(run.output.find("openai/m: retry 1 of 4 in 1 s: HTTP 429 from " + server.base() +
                              "/chat/completions: slow down"),
              std::string::npos)
        << run.output;
    calls = 0;
    run = run_script(R"(
        flow F { debug = false output { metrics = true } }
        agent A { provider openai model m task T { prompt=["p"] } }
        graph { A -> done })",
                     {adapter});
    EXPECT_NE(run.output.find("  provider openai  retries=2\n"), std::string::npos) << run.output;

    struct Wait {
        const char* header;
        double seconds;
    } waits[] = {{"3", 3}, {" 120 ", 120}, {"Wed, 21 Oct 2015 07:28:30 GMT", 30}, {"soon", -1}, {"-1", -1}};
    double now = 1445412480;  // 2015-10-21 07:28:00 UTC
    for (const Wait& wait : waits) EXPECT_EQ(retry_after_seconds(wait.header, now), wait.seconds) << wait.header;
}

// A service that keeps answering 503 is retried only until the task's budget runs out.
TEST(ProviderAdapters, RetriesEndWithTheTaskBudget) {
    FakeServer server([](const Received&) { return HttpFixture::response("overloaded", 503, "Retry-After: 30\r\n"); });
    OllamaSettings settings;
    settings.base_url = server.base();
    settings.retries = 20;
    auto start = std::chrono::steady_clock::now();
    ScriptRun run = run_script(R"(
        agent A { provider ollama model m task T { timeout = 0.5 prompt=["p"] } }
        main { return A(1) })",
                               {std::make_shared<OllamaAdapter>(settings)});
    EXPECT_NE(run.error.find("TimeoutError: task A.T deadline exceeded"), std::string::npos) << run.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(server.received().size(), 1u);
}

// concurrent=3: eight calls at once, never more than three of them at the server.
TEST(ProviderAdapters, ConcurrencyCapHoldsRequestsInFlight) {
    std::atomic<int> active{0}, most{0};
    FakeServer server([&](const Received&) {
        int now = ++active;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --active;
        return openai_answer("ok");
    });
    OpenAISettings settings;
    settings.base_url = server.base();
    settings.concurrent = true;
    settings.max_in_flight = 3;
    auto adapter = std::make_shared<OpenAIAdapter>(settings);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { adapter->complete(sample_request()); });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(server.received().size(), 8u);
    EXPECT_EQ(most.load(), 3);
}

// What a careless server or a careless URL could leak: the key echoed in a field other than
// the text, the key straddling the cut of an error excerpt, a password in the base URL.
TEST(OpenAIAdapter, SecretsStayOutOfEveryFieldCutAndUrl) {
    const std::string key = "sk-SECRETKEY-0123456789abcdef";
    std::atomic<int> calls{0};
    FakeServer server([&](const Received& request) {
        std::string header = request.headers.count("authorization") ? request.headers.at("authorization") : "";
        if (calls++ == 0) return HttpFixture::response(std::string(283, 'x') + header + " is not valid", 401, "");
        return ok_json(R"({"choices":[{"message":{"content":"ok"},"finish_reason":)" + json_quote(header) + "}]}");
    });
    int port = closed_port();
    std::string cassette = temp_path("leaks.cassette.jsonl");
    std::remove(cassette.c_str());
    std::vector<ProviderPtr> recording = recording_providers(
        {openai_at(server.base(), key), openai_at("http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/v1", "", "x")},
        cassette);
    std::string cut = error_of(*recording[0], sample_request());
    EXPECT_NE(cut.find("HTTP 401"), std::string::npos) << cut;
    LLMResponse response = recording[0]->complete(sample_request());
    EXPECT_EQ(response.finish_reason, "Bearer [redacted]");
    std::string credentials = error_of(*recording[1], sample_request());
    EXPECT_NE(credentials.find("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"), std::string::npos)
        << credentials;
    std::string all = cut + credentials + read_all(cassette);
    for (const std::string& secret : {key.substr(0, 10), std::string("hunter2")}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
    }
    try {
        parse_provider_mapping("a=openai:https://user:hunter2@h/v1,timeout=5");
        ADD_FAILURE() << "credentials in a mapping's URL were accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "invalid --provider 'a=openai:https://h/v1,timeout=5': the URL must not hold credentials; give a key "
                  "with key-env");
    }
    std::remove(cassette.c_str());
}

TEST(ProviderHttp, UrlsJoinAndDisplay) {
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    } cases[] = {
        {"http://h/v1", "chat/completions", "http://h/v1/chat/completions"},
        {"http://h/v1//", "/api/chat", "http://h/v1/api/chat"},
        {"https://h/openai?api-version=2024-06", "chat/completions", "https://h/openai/chat/completions?api-version=2024-06"},
        {"https://h/v1/?a=1#frag", "x", "https://h/v1/x?a=1"},
    };
    for (const Case& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.joined) << c.base;
    EXPECT_EQ(url_for_display("http://u:p@ss@h:1/v1?q=a@b"), "http://h:1/v1?q=a@b");
    EXPECT_EQ(url_for_display("http://h/a@b"), "http://h/a@b");
    EXPECT_EQ(redact("sk-SECRETK... and sk-SECR", "sk-SECRETKEY"), "[redacted]... and sk-SECR");
}

TEST(ProviderSetup, ParsesProviderMappings) {
    ProviderMapping mapping = parse_provider_mapping("fast=openai:http://127.0.0.1:8080/v1,key-env=MY_KEY,concurrent,timeout=30");
    EXPECT_EQ(mapping.name, "fast");
    EXPECT_EQ(mapping.kind, ProviderKind::OpenAI);
    EXPECT_EQ(mapping.url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(mapping.key_env, "MY_KEY");
    EXPECT_TRUE(mapping.concurrent);
    EXPECT_EQ(mapping.timeout, 30);
    mapping = parse_provider_mapping(
        "new=openai:https://h/v1,concurrent=3,retries=0,max-tokens-field=max_completion_tokens,json-mode=off");
    EXPECT_TRUE(mapping.concurrent);
    EXPECT_EQ(mapping.max_in_flight, 3);
    EXPECT_EQ(mapping.retries, 0);
    EXPECT_EQ(mapping.max_tokens_field, "max_completion_tokens");
    EXPECT_FALSE(mapping.json_mode);
    mapping = parse_provider_mapping("local=ollama");
    EXPECT_EQ(mapping.retries, 4);
    EXPECT_EQ(mapping.kind, ProviderKind::Ollama);
    EXPECT_EQ(mapping.url, "");
    EXPECT_FALSE(mapping.concurrent);

    struct Bad {
        const char* text;
        const char* reason;
    };
    for (Bad bad : {Bad{"noequals", "expected NAME="}, Bad{"=ollama:http://x", "expected NAME="},
                    Bad{"a=gemini:http://x", "ollama or openai"}, Bad{"a=ollama:ftp://x", "http:// or https://"},
                    Bad{"a=ollama:http://x,key-env=K", "openai providers only"},
                    Bad{"a=openai:http://x,key-env=1BAD", "environment variable name"},
                    Bad{"a=openai:http://x,timeout=0", "timeout"}, Bad{"a=openai:http://x,timeout=nan", "timeout"},
                    Bad{"a=openai:http://x,fast", "unknown option 'fast'"},
                    Bad{"a=openai:http://x,concurrent=0", "concurrent must be a whole number from 1"},
                    Bad{"a=openai:http://x,retries=-1", "retries must be a whole number from 0 to 20"},
                    Bad{"a=openai:http://x,retries", "retries needs a value"},
                    Bad{"a=ollama:http://x,json-mode=off", "openai providers only"},
                    Bad{"a=openai:http://x,json-mode=maybe", "on or off"},
                    Bad{"a=openai:http://x,max-tokens-field=a b", "field name"}}) {
        try {
            parse_provider_mapping(bad.text);
            ADD_FAILURE() << bad.text << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(bad.reason), std::string::npos) << error.what();
        }
    }
}

TEST(ProviderSetup, DefaultNamesAndMappingsWithoutNetwork) {
    ::setenv("LIRN_TEST_MISSING_KEY", "", 1);
    ProviderSetup setup;
    setup.ollama_url = "http://127.0.0.1:1";
    setup.mappings.push_back(parse_provider_mapping("ollama=openai:http://127.0.0.1:2,concurrent"));
    std::vector<ProviderPtr> providers = network_providers(setup);
    ASSERT_EQ(providers.size(), 3u);
    EXPECT_EQ(providers[0]->provider_name(), "ollama");
    EXPECT_EQ(providers[1]->provider_name(), "openai");
    EXPECT_EQ(providers[2]->provider_name(), "ollama");  // registered last, so it wins
    EXPECT_TRUE(providers[2]->supports_concurrent_requests());
    setup.mappings.push_back(parse_provider_mapping("x=openai:https://h,key-env=LIRN_TEST_MISSING_KEY"));
    try {
        network_providers(setup);
        ADD_FAILURE() << "a named key variable that is not set was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("LIRN_TEST_MISSING_KEY"), std::string::npos);
    }
}

const char* const kParallelScript = R"(
    agent Left { provider ollama model m task T { prompt=["left"] } }
    agent Right { provider ollama model m task T { prompt=["right"] } }
    agent Merge { provider ollama model m task T { prompt=["merge"] } }
    main {
        parallel { a = Left("one") b = Right("two") c = Left("three") }
        return Merge(a + "|" + b + "|" + c)
    })";

TEST(Cassette, RecordedParallelRunReplaysToTheSameResultInAnyOrder) {
    std::string cassette = temp_path("parallel.cassette.jsonl");
    std::remove(cassette.c_str());
    std::atomic<int> counter{0};
    ScriptRun recorded;
    {
        FakeServer server([&](const Received& request) {
            return ollama_answer(user_text(request) + "#" + std::to_string(++counter));
        });
        OllamaSettings settings;
        settings.base_url = server.base();
        settings.concurrent = true;
        recorded = run_script(kParallelScript,
                              recording_providers({std::make_shared<OllamaAdapter>(settings)}, cassette));
    }
    ASSERT_EQ(recorded.error, "");
    EXPECT_EQ(counter.load(), 4);

    // Lines in reverse order: replay must not depend on the order the branches ran in.
    std::vector<std::string> lines;
    std::istringstream in(read_all(cassette));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    {
        std::ofstream out(cassette, std::ios::trunc);
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) out << *line << "\n";
    }
    ScriptRun replayed = run_script(kParallelScript, replay_providers({"ollama"}, cassette, std::cerr));
    ASSERT_EQ(replayed.error, "");
    EXPECT_EQ(to_string(replayed.value), to_string(recorded.value));

    LirnValue first = json_read_strict(lines[0]);
    EXPECT_EQ(first.find("hash")->s(), sha256_of_request_line(first));
    std::remove(cassette.c_str());
}

// A miss names who asked and what differs from the nearest recorded request.
TEST(Cassette, ReplayMissFailsTheCallAndSaysWhy) {
    std::string cassette = temp_path("miss.cassette.jsonl");
    { std::ofstream out(cassette, std::ios::trunc); }
    LLMRequest request = sample_request();
    ReplayProvider replay("ollama", Cassette::load(cassette));
    EXPECT_EQ(error_of(replay, request), "no recorded answer for provider ollama, model llama3.2 (request " +
                                             request_hash(request).substr(0, 12) + "); the cassette holds no requests");
    const char* recorded_script = "agent A { provider ollama model m task T { prompt=[\"p\"] } } main { return A(1) }";
    ScriptRun run = run_script(recorded_script, replay_providers({}, cassette, std::cerr));
    EXPECT_NE(run.error.find("provider 'ollama' is not registered"), std::string::npos) << run.error;

    FakeServer server([](const Received&) { return ollama_answer("ok"); });
    ASSERT_EQ(run_script(recorded_script, recording_providers({ollama_at(server.base())}, cassette)).error, "");
    run = run_script("agent A { provider ollama model m temperature = 0.5 task T { prompt=[\"q\"] } } main { return A(1) }",
                     replay_providers({}, cassette, std::cerr));
    EXPECT_NE(run.error.find("ProviderError: ollama/m: no recorded answer for agent A, task T, provider ollama, model m "
                             "(request "),
              std::string::npos)
        << run.error;
    EXPECT_NE(run.error.find("; the nearest recorded request differs in messages[0].content, settings.temperature"),
              std::string::npos)
        << run.error;
    std::remove(cassette.c_str());
}

// Scripted answers for the same request, in order: a failure, then a success.
class FlakyProvider : public IProviderAdapter {
public:
    std::string provider_name() const override { return "ollama"; }
    LLMResponse complete(const LLMRequest&) override {
        if (calls_++ == 0) throw std::runtime_error("first call fails");
        LLMResponse response;
        response.text = "second call works";
        response.tokens = 3;
        response.finish_reason = "stop";
        return response;
    }
    bool is_available() const override { return true; }

private:
    int calls_ = 0;
};

TEST(Cassette, RepeatedRequestsReplayInRecordedOrderAndFailuresReplayToo) {
    std::string cassette = temp_path("retry.cassette.jsonl");
    std::remove(cassette.c_str());
    const char* script = R"(
        agent A { provider ollama model m task T { prompt=["p"] } }
        main { first = "" try { A(1) } catch err { first = err } return [first, A(1), A(1)] })";
    ScriptRun recorded = run_script(script, recording_providers({std::make_shared<FlakyProvider>()}, cassette));
    ScriptRun replayed = run_script(script, replay_providers({}, cassette, std::cerr));
    ASSERT_EQ(recorded.error, "");
    EXPECT_EQ(to_string(recorded.value), to_string(replayed.value));
    EXPECT_NE(to_string(replayed.value).find("first call fails"), std::string::npos);
    std::remove(cassette.c_str());
}

TEST(Cassette, BadLinesAreReportedWithTheirPlace) {
    std::string cassette = temp_path("bad.cassette.jsonl");
    for (const char* content : {"{\"hash\":\"abc\"}\n", "\n{not json\n"}) {
        {
            std::ofstream out(cassette, std::ios::trunc);
            out << content;
        }
        try {
            Cassette::load(cassette);
            ADD_FAILURE() << content;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("line " + std::string(content[0] == '\n' ? "2" : "1")),
                      std::string::npos)
                << error.what();
        }
    }
    std::remove(cassette.c_str());
    EXPECT_THROW(Cassette::load(cassette), std::runtime_error);
}

// Two processes recording into one cassette keep every line whole. A recorder killed
// mid-line leaves an unfinished last line: replay skips it with a warning, and the next
// recording cuts it off before appending.
TEST(Cassette, SharedByTwoRecordersAndLeftUnfinished) {
    std::string cassette = temp_path("shared.cassette.jsonl");
    std::remove(cassette.c_str());
    constexpr int kLines = 20;
    std::vector<pid_t> children;
    for (char fill : {'a', 'b'}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            CassetteWriter writer(cassette);
            LLMRequest request = sample_request();
            LLMResponse response;
            response.text = std::string(100000, fill);
            for (int i = 0; i < kLines; ++i) {
                request.model = std::string(1, fill) + std::to_string(i);
                writer.record_answer(request, response);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    auto lines_of = [&] {
        std::istringstream in(read_all(cassette));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    std::vector<std::string> lines = lines_of();
    ASSERT_EQ(lines.size(), 2u * kLines);
    for (const std::string& line : lines) EXPECT_NO_THROW(json_read_strict(line));

    {
        std::ofstream out(cassette, std::ios::app | std::ios::binary);
        out << lines[0].substr(0, 5000);
    }
    std::shared_ptr<Cassette> loaded = Cassette::load(cassette);
    ASSERT_EQ(loaded->warnings().size(), 1u);
    EXPECT_NE(loaded->warnings()[0].find("line " + std::to_string(2 * kLines + 1)), std::string::npos)
        << loaded->warnings()[0];
    CassetteWriter(cassette).record_error(sample_request(), "after the kill");
    lines = lines_of();
    ASSERT_EQ(lines.size(), 2u * kLines + 1);
    EXPECT_NE(lines.back().find("after the kill"), std::string::npos);
    EXPECT_TRUE(Cassette::load(cassette)->warnings().empty());
    std::remove(cassette.c_str());
}

// The shipped examples run offline: from their cassettes and with the echo provider.
TEST(Examples, RunFromCassettesAndWithEchoProvider) {
    std::string binary = std::string(LIRN_BINARY_DIR) + "/lirn";
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << "the lirn command is not built";
    // The examples name their data and servers from the repository root, as their comments say.
    std::string lirn = "cd '" + std::string(LIRN_SOURCE_DIR) + "' && '" + binary + "'";
    bool have_servers = std::system("node --version > /dev/null 2>&1") == 0 &&
                        std::filesystem::exists(std::string(LIRN_SOURCE_DIR) + "/tests/mcp/node_modules/@modelcontextprotocol");
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(LIRN_SOURCE_DIR) + "/examples")) {
        if (entry.path().extension() != ".lirn") continue;
        ++count;
        std::ifstream source(entry.path());
        std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        if (text.find("\nmcp ") != std::string::npos && !have_servers) {
            std::cerr << "skipped " << entry.path() << ": node or the MCP packages are missing (scripts/setup.sh installs them)\n";
            continue;
        }
        std::string script = "'" + entry.path().string() + "'";
        std::string cassette =
            "'" + entry.path().parent_path().string() + "/" + entry.path().stem().string() + ".cassette.jsonl'";
        // An unreachable default server proves that nothing reaches the network.
        std::string offline = "LIRN_OLLAMA_URL=http://127.0.0.1:" + std::to_string(closed_port()) + " ";
        std::string quiet = " > /dev/null 2>&1";
        EXPECT_EQ(std::system((offline + lirn + " run --replay " + cassette + " " + script + quiet).c_str()), 0) << script;
        EXPECT_EQ(std::system((offline + lirn + " run --echo-provider ollama " + script + quiet).c_str()), 0) << script;
    }
    EXPECT_GE(count, 3);
}

}  // namespace lirn
