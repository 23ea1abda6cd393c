// Model calls seen from scripts: fan-out width, validation blocks, live feedback, and embeddings and
// http-> calls through the one HTTP client, recorded and replayed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "interop/process.h"
#include "memory/semantic_memory.h"
#include "orchestration/model_feedback.h"
#include "providers/openai_adapter.h"
#include "modules/json.h"
#include "providers/ollama_adapter.h"
#include "runner/fixture_http.h"
#include "orchestration/interpreter.h"
#include "support/run_script.h"

namespace lirn {
namespace {

using testing::run_script;
using testing::ScriptRun;

// Answers each call once `wanted` calls are in flight together (or after 5 s), and keeps the peak.
class GatheringProvider : public IProviderAdapter {
public:
    explicit GatheringProvider(int32_t wanted) : wanted_(wanted) {}
    std::string provider_name() const override { return "ollama"; }
    bool is_available() const override { return true; }
    bool supports_concurrent_requests() const override { return true; }

    LLMResponse complete(const LLMRequest& request) override {
        int32_t now = active_.fetch_add(1) + 1;
        int32_t highest = peak.load();
        while (now > highest && !peak.compare_exchange_weak(highest, now)) {
        }
        ++arrived_;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived_.load() < wanted_ && std::chrono::steady_clock::now() < give_up) request.control->sleep(0.001);
        // Holding on a moment lets a worker beyond the setting, if there were one, show in the peak.
        request.control->sleep(0.01);
        active_.fetch_sub(1);
        LLMResponse response;
        response.text = "ok";
        return response;
    }

    std::atomic<int32_t> peak{0};

private:
    const int32_t wanted_;
    std::atomic<int32_t> active_{0};
    std::atomic<int32_t> arrived_{0};
};

std::string fan_out_script(int branches) {
    std::string script = "flow F { debug = false } agent A { task T { input = __input__ prompt = [\"p\"] } }\n"
                         "main { parallel {";
    for (int i = 0; i < branches; ++i) script += " a" + std::to_string(i) + " = A->T(\"" + std::to_string(i) + "\")";
    return script + " } return a0 }";
}

TEST(BranchWorkers, TheHostSettingIsHowManyBranchesRunAtOnce) {
    for (int workers : {1, 12}) {
        auto provider = std::make_shared<GatheringProvider>(workers);
        ScriptRun run = run_script(fan_out_script(3 * workers), {provider}, [workers](Interpreter& interpreter) {
            interpreter.set_branch_workers(static_cast<size_t>(workers));
        });
        EXPECT_EQ(run.error, "") << workers;
        EXPECT_EQ(provider->peak.load(), workers);
    }
}

// The lirn command built beside the tests, run in a fresh directory holding `script` as s.lirn.
interop::ProcessResult run_lirn(const std::vector<std::string>& args, const std::string& script,
                                const interop::Temporary& dir) {
    interop::write(dir.file("s.lirn"), script);
    std::vector<std::string> command{std::string(LIRN_BINARY_DIR) + "/lirn", "run"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back("s.lirn");
    return interop::execute(command, dir.path(), interop::Limits{}, ExecutionControl().child(60, "lirn test"));
}

TEST(BranchWorkers, TheCommandLineTakesOneTo1024) {
    const std::string script = "flow F { debug = false } main { parallel { a = 1 b = 2 } return a + b }";
    for (const char* bad : {"0", "1025", "x", "-3", "4.5", ""}) {
        interop::Temporary dir;
        interop::ProcessResult result = run_lirn({"--workers", bad}, script, dir);
        EXPECT_EQ(result.exit_code, 2) << bad;
        EXPECT_NE(result.err.find("--workers takes a whole number from 1 to 1024"), std::string::npos) << result.err;
    }
    interop::Temporary dir;
    interop::ProcessResult result = run_lirn({"--result", "--workers", "1024"}, script, dir);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "3\n");
}

// A loopback Ollama server answering with the queued texts in turn (the last one repeats).
class QueuedOllama {
public:
    explicit QueuedOllama(std::deque<std::string> answers)
        : answers_(std::move(answers)), fixture_([this](const std::string& raw) { return answer(raw); }) {}

    std::string base() const { return "http://127.0.0.1:" + std::to_string(fixture_.port()); }
    ProviderPtr adapter() const {
        OllamaSettings settings;
        settings.base_url = base();
        settings.retries = 0;
        return std::make_shared<OllamaAdapter>(settings);
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> guard(mutex_);
        return bodies_;
    }

private:
    std::string answer(const std::string& raw) {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t head_end = raw.find("\r\n\r\n");
        bodies_.push_back(head_end == std::string::npos ? "" : raw.substr(head_end + 4));
        std::string text = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        return HttpFixture::response(R"({"message":{"role":"assistant","content":)" + json_stringify(LirnValue::make_string(text)) +
                                         R"(},"done":true,"prompt_eval_count":2,"eval_count":3})",
                                     200, "Content-Type: application/json\r\n");
    }

    std::mutex mutex_;
    std::deque<std::string> answers_;
    std::vector<std::string> bodies_;
    HttpFixture fixture_;
};

std::string validating_agent(const std::string& block) {
    return "flow F { output { level = warn } }\n"
           "agent Extractor { model m validation { " + block + " } task Fields { input = __input__ prompt = [\"json\"] } }\n"
           "main { return Extractor->Fields(\"x\") }";
}

TEST(Validation, FormatJsonRetriesThenReadsTheAnswer) {
    QueuedOllama server({"Sure, here it is", "{\"name\": \"Ada\"}"});
    ScriptRun run = run_script(validating_agent("format = json max_retries = 3 on_fail = retry"), {server.adapter()});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(json_stringify(run.value), R"({"name":"Ada"})");
    EXPECT_NE(run.output.find("validation: Extractor.Fields: the answer holds no JSON object or array; asking again "
                              "(retry 1 of 3)"),
              std::string::npos)
        << run.output;
    std::vector<std::string> bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);  // each retry is a fresh call, with JSON mode on
    for (const std::string& body : bodies) EXPECT_NE(body.find(R"("format":"json")"), std::string::npos) << body;
    EXPECT_EQ(bodies[0], bodies[1]);
}

TEST(Validation, OnFailDecidesWhatAnAnswerThatIsNotJsonBecomes) {
    struct Case {
        std::string block;
        std::string value;   // the script's value, as JSON; empty when the run fails
        std::string error;   // the run's error; empty when it succeeds
        std::string log;     // a line the log must hold
        size_t calls;
    } cases[] = {
        {"format = json on_fail = flag", "\"no json {here\"", "",
         "validation: Extractor.Fields: the answer holds no JSON object or array; the answer is kept as text", 1},
        {"format = json on_fail = skip max_retries = 5", "null", "", "the task's result is null (on_fail = skip)", 1},
        {"format = json on_fail = raise max_retries = 5", "",
         "uncaught raise: ValidationError: agent Extractor, task Fields: the answer holds no JSON object or array", "", 1},
        {"format = json max_retries = 2", "",
         "uncaught raise: ValidationError: agent Extractor, task Fields: the answer holds no JSON object or array "
         "(after 2 retries)",
         "asking again (retry 2 of 2)", 3},
        {"format = json", "",
         "uncaught raise: ValidationError: agent Extractor, task Fields: the answer holds no JSON object or array", "", 1},
        {"format = xml", "",
         "uncaught raise: ValidationError: agent Extractor, task Fields: unknown format 'xml' (json is the format a "
         "validation block checks)",
         "", 0},
    };
    for (const Case& c : cases) {
        QueuedOllama server({"no json {here"});
        ScriptRun run = run_script(validating_agent(c.block), {server.adapter()});
        EXPECT_EQ(run.error, c.error) << c.block;
        if (c.error.empty()) {
            EXPECT_EQ(json_stringify(run.value), c.value) << c.block;
        }
        EXPECT_NE(run.output.find(c.log), std::string::npos) << c.block << ": " << run.output;
        EXPECT_EQ(server.bodies().size(), c.calls) << c.block;
    }
}

TEST(Validation, InvalidJsonIsNamedAndCanBeCaught) {
    QueuedOllama server({"[1, 2,]"});
    ScriptRun run = run_script(
        "flow F { output { level = warn } }\n"
        "agent Extractor { model m validation { format = json max_retries = 1 } task Fields { prompt = [\"json\"] } }\n"
        "main { try { Extractor->Fields(\"x\") } catch e { return e } }",
        {server.adapter()});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(to_string(run.value),
              "ValidationError: agent Extractor, task Fields: the answer is not valid JSON (invalid JSON value) "
              "(after 1 retry)");
}

TEST(Validation, RetriesShowInTheMetrics) {
    QueuedOllama server({"[1, 2,]", "{\"a\": 1}"});
    ScriptRun run = run_script(
        "flow F { input = \"x\" output { level = warn metrics = true } }\n"
        "agent Extractor { model m validation { format = json max_retries = 4 } task Fields { prompt = [\"json\"] } }",
        {server.adapter()});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(json_stringify(run.value), R"({"a":1})");
    EXPECT_NE(run.output.find("Extractor  retries=1"), std::string::npos) << run.output;
}

// The head of a raw request, lower-cased, for header checks.
std::string lower_head(const std::string& raw) {
    std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head;
}

TEST(Embeddings, AChunkedAnswerIsReadExactlyAndTheKeyGoesAsABearerHeader) {
    std::mutex mutex;
    std::string seen;
    HttpFixture server([&](const std::string& raw) {
        std::lock_guard<std::mutex> guard(mutex);
        seen = raw;
        // Chunk edges fall inside numbers: read without de-chunking, the vector would be wrong.
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n"
                           "12\r\n{\"embeddings\":[[0.\r\n6\r\n125,-2\r\n7\r\n.5,3]]}\r\n0\r\n\r\n");
    });
    EmbedConfig config;
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    config.key = "embed-key-0123456789";
    SemanticMemory memory(config);
    EXPECT_EQ(memory.embed("text", ExecutionControl()), (std::vector<float>{0.125f, -2.5f, 3}));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "POST /api/embed HTTP/1.1");
    EXPECT_NE(lower_head(seen).find("\r\nauthorization: bearer embed-key-0123456789"), std::string::npos) << seen;
}

TEST(Embeddings, TheKeyIsNeverSentInClearToAnotherHost) {
    EmbedConfig config;
    config.endpoint = "http://192.0.2.1:11434";  // would only ever be reached in clear
    config.key = "embed-key-0123456789";
    SemanticMemory memory(config);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(memory.embed("text", ExecutionControl()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // refused before connecting
}

// A loopback service standing for Ollama (chat and embeddings) and a plain web page.
std::string retrieval_service(const std::string& raw) {
    size_t space = raw.find(' ');
    std::string path = raw.substr(space + 1, raw.find(' ', space + 1) - space - 1);
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    if (path == "/page") return HttpFixture::response("page text", 200, "Content-Type: text/plain\r\nSet-Cookie: s=1\r\n");
    if (path == "/api/embed") {
        std::string input = json_read_strict(body).find("input")->s();
        std::string vector = input.find("lirn") != std::string::npos ? "[1,0,0]" : "[0,1,0]";
        return HttpFixture::response("{\"embeddings\":[" + vector + "]}", 200, "Content-Type: application/json\r\n");
    }
    std::string question = json_read_strict(body).find("messages")->items().back().find("content")->s();
    return HttpFixture::response(R"({"message":{"role":"assistant","content":)" +
                                     json_stringify(LirnValue::make_string("answer to " + question)) + R"(},"done":true})",
                                 200, "Content-Type: application/json\r\n");
}

TEST(Cassette, ARetrievalScriptReplaysOfflineWithoutItsKey) {
    interop::Temporary dir;
    const std::string script =
        "flow F { output { level = warn } }\n"
        "embedding E { model = \"m\" key = \"embed-key-0123456789\" }\n"
        "agent A { model m task Ask { input = __input__ prompt = [\"answer\"] } }\n"
        "main {\n"
        "  memory->index(\"lirn runs agents\", \"doc-1\")\n"
        "  memory->index(\"bread needs yeast\", \"doc-2\")\n"
        "  hit = memory->search(\"what is lirn\", 1)[0]\n"
        "  page = http->get(flow.input)\n"
        "  return A->Ask(hit.text + \" / \" + page.body + \" \" + page.status)\n"
        "}\n";
    std::string recorded, page;
    {
        HttpFixture server(retrieval_service);
        std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        page = base + "/page";
        interop::ProcessResult result =
            run_lirn({"--result", "--record", dir.file("c.jsonl"), "--ollama-url", base, "--input", page}, script, dir);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        recorded = result.out;
    }
    EXPECT_EQ(recorded, "\"answer to lirn runs agents / page text 200\"\n");
    std::string cassette = interop::read(dir.file("c.jsonl"), 1 << 20);
    EXPECT_EQ(cassette.find("embed-key"), std::string::npos);
    EXPECT_EQ(lower_head(cassette).find("bearer"), std::string::npos);
    EXPECT_EQ(lower_head(cassette).find("set-cookie"), std::string::npos);

    // The service is gone: the replay answers the model, the embeddings and the page from the file.
    interop::ProcessResult replayed = run_lirn({"--result", "--replay", dir.file("c.jsonl"), "--input", page}, script, dir);
    EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
    EXPECT_EQ(replayed.out, recorded);
}

// A loopback server that answers every request with a head, then `pieces` one by one with a pause
// between them, and closes: a model streaming its answer slowly.
class SlowStreamServer {
public:
    SlowStreamServer(std::string head, std::vector<std::string> pieces)
        : head_(std::move(head)), pieces_(std::move(pieces)) {
        listener_ = listen_on_loopback(port_, "slow stream server");
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowStreamServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> guard(mutex_);
        return bodies_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }
    void answer(int connection) {
        std::string request;
        char buffer[4096];
        for (;;) {
            size_t head_end = request.find("\r\n\r\n");
            size_t length_at = request.find("ontent-Length: ");
            if (head_end != std::string::npos && length_at != std::string::npos &&
                request.size() >= head_end + 4 + std::stoul(request.substr(length_at + 15))) {
                break;
            }
            ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) return;
            request.append(buffer, static_cast<size_t>(count));
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            bodies_.push_back(request.substr(request.find("\r\n\r\n") + 4));
        }
        send_text(connection, head_);
        for (const std::string& piece : pieces_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            send_text(connection, piece);
        }
    }
    static void send_text(int connection, const std::string& text) {
        for (size_t sent = 0; sent < text.size();) {
            ssize_t count = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return;
            sent += static_cast<size_t>(count);
        }
    }

    std::string head_;
    std::vector<std::string> pieces_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::thread thread_;
};

const char* const kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";

std::string ollama_piece(const std::string& text) {
    return R"({"message":{"role":"assistant","content":)" + json_stringify(LirnValue::make_string(text)) + "},\"done\":false}\n";
}

TEST(Streaming, StreamShowsThePiecesInOrderAndTheScriptGetsTheJoinedText) {
    // The last piece's line is cut in two: a line may arrive in parts.
    SlowStreamServer server(kStreamHead, {ollama_piece("Hel"), ollama_piece("lo, "), ollama_piece("wor"),
                                          ollama_piece("ld") + R"({"done":true,"done_reason":"st)",
                                          R"(op","prompt_eval_count":4,"eval_count":4})" "\n"});
    const std::string script = "flow F { output { level = warn } }\n"
                               "agent A { model m task T { input = __input__ prompt = [\"greet\"] } }\n"
                               "main { return A->T(\"x\") }\n";
    interop::Temporary dir;
    interop::ProcessResult streamed = run_lirn({"--result", "--stream", "--ollama-url", server.base()}, script, dir);
    EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
    EXPECT_EQ(streamed.out, "\"Hello, world\"\n");
    EXPECT_EQ(streamed.err, "Hello, world\n");
    interop::ProcessResult plain = run_lirn({"--result", "--ollama-url", server.base()}, script, dir);
    std::vector<std::string> bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find(R"("stream":true)"), std::string::npos) << bodies[0];
    // Without --stream (and not on a terminal) the request is the plain one.
    EXPECT_NE(bodies[1].find(R"("stream":false)"), std::string::npos) << bodies[1];
}

LLMRequest streamed_request(std::vector<std::string>& pieces) {
    LLMRequest request;
    request.provider = "p";
    request.model = "m";
    request.messages = {{"user", "hi", 0}};
    request.on_text = [&pieces](const std::string& piece) { pieces.push_back(piece); };
    return request;
}

std::string failure_of(IProviderAdapter& adapter, const LLMRequest& request) {
    try {
        adapter.complete(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(Streaming, AStreamedAnswerFailsAsThePlainOneDoes) {
    const std::string sse = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    auto event = [](const std::string& delta) {
        return "data: {\"choices\":[{\"index\":0,\"delta\":" + delta + "}]}\n\n";
    };
    struct Case {
        std::string kind;    // "openai" or "ollama"
        std::string stream;  // the streamed body
        std::string plain;   // the plain answer of the same outcome
        std::string error;   // the failure both give, after "... from URL"
    } cases[] = {
        {"openai", event(R"({"refusal":"I can't "})") + event(R"({"refusal":"help."})") + "data: [DONE]\n\n",
         R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"I can't help."}}]})",
         "the model refused: I can't help."},
        {"openai", event(R"({"tool_calls":[{"index":0,"function":{"name":"lookup","arguments":""}}]})") + "data: [DONE]\n\n",
         R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"function":{"name":"lookup"}}]}}]})",
         "the model asked to call the tool 'lookup'; tool calls are not supported"},
        {"openai", event(R"({"content":"Hel"})") + "data: {\"error\":{\"message\":\"overloaded\"}}\n\n", "",
         "error from URL: overloaded"},
        {"openai", event(R"({"content":"Hel"})"), "", "malformed answer from URL: the stream ended before its last event"},
        {"ollama", ollama_piece("Hel") + R"({"error":"model crashed"})" "\n", R"({"error":"model crashed"})",
         "error from URL: model crashed"},
        {"ollama", ollama_piece("Hel"), "", "malformed answer from URL: the stream ended before its last line"},
    };
    for (const Case& c : cases) {
        for (bool streamed : {true, false}) {
            if (!streamed && c.plain.empty()) continue;
            std::string body = streamed ? c.stream : c.plain;
            HttpFixture server([&](const std::string&) {
                return streamed ? sse + body : HttpFixture::response(body, 200, "Content-Type: application/json\r\n");
            });
            std::string base = "http://127.0.0.1:" + std::to_string(server.port());
            ProviderPtr adapter;
            std::string url;
            if (c.kind == "openai") {
                OpenAISettings settings;
                settings.base_url = base;
                settings.retries = 0;
                adapter = std::make_shared<OpenAIAdapter>(settings);
                url = base + "/chat/completions";
            } else {
                OllamaSettings settings;
                settings.base_url = base;
                settings.retries = 0;
                adapter = std::make_shared<OllamaAdapter>(settings);
                url = base + "/api/chat";
            }
            std::vector<std::string> pieces;
            LLMRequest request = streamed_request(pieces);
            if (!streamed) request.on_text = nullptr;
            std::string expected = c.error;
            if (size_t at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, url);
            EXPECT_EQ(failure_of(*adapter, request), expected) << c.kind << (streamed ? " streamed: " : " plain: ") << body;
        }
    }
}

TEST(Streaming, AnOpenAIStreamAssemblesTextUsageAndReason) {
    std::string seen;
    HttpFixture server([&](const std::string& raw) {
        seen = raw;
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n") +
               ": keep-alive\n\n"
               "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
               "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
               "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
               "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n"
               "data: [DONE]\n\n";
    });
    OpenAISettings settings;
    settings.base_url = "http://127.0.0.1:" + std::to_string(server.port());
    OpenAIAdapter adapter(settings);
    std::vector<std::string> pieces;
    LLMResponse response = adapter.complete(streamed_request(pieces));
    EXPECT_EQ(response.text, "Hello");
    EXPECT_EQ(response.tokens, 7);
    EXPECT_EQ(response.finish_reason, "stop");
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
    std::string body = seen.substr(seen.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos) << body;
}

// Answers after streaming three pieces over a fifth of a second.
class TrickleProvider : public IProviderAdapter {
public:
    std::string provider_name() const override { return "ollama"; }
    bool is_available() const override { return true; }
    LLMResponse complete(const LLMRequest& request) override {
        request.control->sleep(0.1);
        request.notice("the service is slow");
        for (const char* piece : {"a", "b", "c"}) {
            if (request.on_text) request.on_text(piece);
            request.control->sleep(0.07);
        }
        LLMResponse response;
        response.text = "abc";
        return response;
    }
};

TEST(LiveFeedback, APendingCallHasAStatusLineThatIsClearedWhenItEnds) {
    std::ostringstream terminal;
    std::unique_ptr<AroundStatusBuffer> around;
    std::ostream same_terminal(nullptr);
    ScriptRun run = run_script(
        "flow F { output { level = warn } } agent Writer { model m task Draft { prompt = [\"p\"] } }\n"
        "main { return Writer->Draft(\"x\") }",
        {std::make_shared<TrickleProvider>()}, [&](Interpreter& interpreter) {
            auto feedback = std::make_shared<TerminalFeedback>(terminal, TerminalFeedback::Settings{true, false, 0.02});
            interpreter.set_model_watcher(feedback);
            // Standard output on the same terminal: its lines go around the block.
            around = std::make_unique<AroundStatusBuffer>(*feedback, *terminal.rdbuf());
            same_terminal.rdbuf(around.get());
            interpreter.set_output(same_terminal);
        });
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(to_string(run.value), "abc");
    std::string shown = terminal.str();
    // The log line of the retry notice came after the block was erased, not inside it.
    size_t notice = shown.find("[warn]   Writer.Draft ollama/m: the service is slow\n");
    ASSERT_NE(notice, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(notice - 4, 4), "F\033[J") << shown;
    EXPECT_NE(shown.find("  \u2026 Writer.Draft  ollama/m  0."), std::string::npos) << shown;
    EXPECT_NE(shown.find("s  2 tokens\n"), std::string::npos) << shown;
    // The last thing written takes the cursor back over the block and erases it.
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 4), "F\033[J") << shown;
}

}  // namespace
}  // namespace lirn
