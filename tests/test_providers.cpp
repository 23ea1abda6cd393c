// Model adapters against loopback fake servers of each protocol, and record/replay of model exchanges.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "modules/http.h"
#include "providers/cassette.h"
#include "providers/ollama_adapter.h"
#include "providers/openai_adapter.h"
#include "providers/provider_setup.h"
#include "runner/fixture_http.h"
#include "support/run_script.h"

namespace lirn {
namespace {

using testing::run_script;
using testing::ScriptRun;

// One request as the fake server saw it.
struct Received {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;
};

Received parse_request(const std::string& raw) {
    Received request;
    request.raw = raw;
    size_t head_end = raw.find("\r\n\r\n");
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.path;
    while (std::getline(head, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        request.headers[name] = value;
    }
    request.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
    return request;
}

// A loopback server that records every request and answers with `reply(request)`.
class FakeServer {
public:
    using Reply = std::function<std::string(const Received&)>;

    explicit FakeServer(Reply reply)
        : reply_(std::move(reply)), fixture_([this](const std::string& raw) {
              Received request = parse_request(raw);
              {
                  std::lock_guard<std::mutex> guard(mutex_);
                  received_.push_back(request);
              }
              return reply_(request);
          }) {}

    std::string base() const { return "http://127.0.0.1:" + std::to_string(fixture_.port()); }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }

private:
    Reply reply_;
    std::mutex mutex_;
    std::vector<Received> received_;
    HttpFixture fixture_;
};

std::string ok_json(const std::string& body) { return HttpFixture::response(body, 200, "Content-Type: application/json\r\n"); }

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
    for (const LirnValue& turn : body.find("messages")->items) {
        if (turn.find("role")->s == "user") text = turn.find("content")->s;
    }
    return text;
}

LLMRequest sample_request() {
    LLMRequest request;
    request.provider = "ollama";
    request.model = "llama3.2";
    request.messages = {{"system", "Be brief.", 0}, {"user", "Hello", 0}};
    request.temperature = 0.25;
    request.max_tokens = 64;
    return request;
}

ProviderPtr ollama_at(const std::string& base, const std::string& name = "ollama") {
    OllamaSettings settings;
    settings.name = name;
    settings.base_url = base;
    return std::make_shared<OllamaAdapter>(settings);
}

ProviderPtr openai_at(const std::string& base, const std::string& key, const std::string& name = "openai") {
    OpenAISettings settings;
    settings.name = name;
    settings.base_url = base;
    settings.api_key = key;
    settings.key_env = "TEST_LIRN_KEY";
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

}  // namespace
}  // namespace lirn
