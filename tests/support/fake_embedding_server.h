// Loopback stand-in for an Ollama server: answers /api/embed with vectors made from the text.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lirn::test {

class FakeEmbeddingServer {
public:
    enum class Mode {
        Embeddings,  // {"embeddings":[[...]]}
        Embedding,   // {"embedding":[...]}
        Raw,         // the body set with set_raw_body
        Silent,      // accepts the connection and never answers
    };

    struct Request {
        std::string head;   // request line and headers
        std::string body;
        std::string input;  // the decoded "input" string of the body
    };

    FakeEmbeddingServer();
    ~FakeEmbeddingServer();
    FakeEmbeddingServer(const FakeEmbeddingServer&) = delete;
    FakeEmbeddingServer& operator=(const FakeEmbeddingServer&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void set_mode(Mode mode);
    void set_dimension(size_t dim);
    void set_vector(const std::string& text, std::vector<float> vector);
    void set_raw_body(std::string body);

    std::vector<Request> requests() const;
    size_t request_count() const;

    // The vector answered for a text without a set vector: the same text always gives the same one.
    static std::vector<float> vector_for(const std::string& text, size_t dim);

private:
    void serve();
    void handle(int fd);
    std::string answer_for(const std::string& input);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Embeddings;
    size_t dim_ = 3;
    std::map<std::string, std::vector<float>> vectors_;
    std::string raw_body_;
    std::vector<Request> requests_;
    std::vector<int> silent_fds_;
};

}  // namespace lirn::test
