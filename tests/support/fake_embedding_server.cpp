// Loopback stand-in for an Ollama server, for the semantic memory tests.
#include "support/fake_embedding_server.h"
#include "runner/fixture_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace lirn::test {

namespace {

// Turns neighbouring inputs such as h and h + 1 into unrelated numbers, and the same input into
// the same number on every run.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Decodes the JSON string that starts right after an opening quote.
std::string json_string_at(const std::string& text, size_t pos) {
    std::string out;
    while (pos < text.size() && text[pos] != '"') {
        char c = text[pos++];
        // A backslash that ends the text has nothing to escape and is kept as it stands.
        if (c != '\\' || pos >= text.size()) {
            out += c;
            continue;
        }
        char e = text[pos++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                out += static_cast<char>(std::strtol(text.substr(pos, 4).c_str(), nullptr, 16));
                pos += 4;
                break;
            // A quote, backslash or slash stands for itself once its backslash is dropped.
            default: out += e;
        }
    }
    return out;
}

// Reads one request (headers and a Content-Length body), giving up after two seconds.
bool read_request(int fd, std::string& head, std::string& body) {
    std::string data;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t header_end = std::string::npos;
    // Stays 0 without a Content-Length header, and the request is then complete at the blank line.
    size_t length = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        if (header_end == std::string::npos) {
            // Searches all the data received so far, since the blank line may be split between two
            // chunks.
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                size_t at = data.find("Content-Length: ");
                if (at != std::string::npos) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            }
        }
        // The 4 skips the blank line's own bytes: with header_end at 100 and a length of 20, the
        // request is whole at 124 bytes. Testing before the poll returns it without another wait.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + length) {
            head = data.substr(0, header_end);
            body = data.substr(header_end + 4, length);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // The short wait leads back to the loop's deadline check, so a quiet client cannot hold
        // the thread past the limit.
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        data.append(chunk, static_cast<size_t>(n));
    }
    return false;
}

std::string float_list(const std::vector<float>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        char buffer[32];
        // Nine significant digits are enough for a float to be read back exactly.
        std::snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(v[i]));
        out += (i ? "," : "") + std::string(buffer);
    }
    return out + "]";
}

}  // namespace

FakeEmbeddingServer::FakeEmbeddingServer() {
    // The socket must exist before the thread starts, because serve() polls it from its first
    // step.
    listen_fd_ = listen_on_loopback(port_, "fake embedding server");
    thread_ = std::thread([this] { serve(); });
}

FakeEmbeddingServer::~FakeEmbeddingServer() {
    // The order matters: serve() sees the flag after its current poll or request, and only once it
    // has been joined can the descriptors be closed and `silent_fds_` be read without the lock.
    stop_ = true;
    thread_.join();
    for (int fd : silent_fds_) ::close(fd);
    ::close(listen_fd_);
}

void FakeEmbeddingServer::set_mode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

void FakeEmbeddingServer::set_dimension(size_t dim) {
    std::lock_guard<std::mutex> lock(mutex_);
    dim_ = dim;
}

// Applies to inputs that equal `text` exactly and takes precedence over vector_for(). The vector
// keeps its own length, whatever set_dimension() says.
void FakeEmbeddingServer::set_vector(const std::string& text, std::vector<float> vector) {
    std::lock_guard<std::mutex> lock(mutex_);
    vectors_[text] = std::move(vector);
}

void FakeEmbeddingServer::set_raw_body(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_body_ = std::move(body);
}

std::vector<FakeEmbeddingServer::Request> FakeEmbeddingServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakeEmbeddingServer::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// The result depends on the text and the index alone, so a test can compute the vector it should
// receive. Components are thousandths from 0 to 0.999: a remainder of 250 gives 0.25.
std::vector<float> FakeEmbeddingServer::vector_for(const std::string& text, size_t dim) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    std::vector<float> v(dim);
    for (size_t i = 0; i < dim; ++i) v[i] = static_cast<float>(mix(h + i) % 1000) / 1000.0f;
    return v;
}

// Connections are handled one at a time on this thread; the 20 ms poll bounds how long an idle
// server takes to notice `stop_`.
void FakeEmbeddingServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) handle(fd);
    }
}

// handle() calls this with `mutex_` held, which guards the settings read here. Locking it again
// would deadlock.
std::string FakeEmbeddingServer::answer_for(const std::string& input) {
    if (mode_ == Mode::Raw) return raw_body_;
    auto found = vectors_.find(input);
    std::vector<float> v = found != vectors_.end() ? found->second : vector_for(input, dim_);
    if (mode_ == Mode::Embedding) return "{\"embedding\":" + float_list(v) + "}";
    return "{\"model\":\"m\",\"embeddings\":[" + float_list(v) + "]}";
}

// Takes over `fd` and closes it on every path but the silent one, which leaves that to the
// destructor.
void FakeEmbeddingServer::handle(int fd) {
    Request request;
    // Read before locking, as it can take seconds and would block a test calling the setters
    // meanwhile.
    bool complete = read_request(fd, request.head, request.body);
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked before `complete`, so even a partial request is held open unanswered. It is not
        // recorded in `requests_`.
        if (mode_ == Mode::Silent) {
            silent_fds_.push_back(fd);
            return;
        }
        if (!complete) {
            ::close(fd);
            return;
        }
        size_t at = request.body.find("\"input\":\"");
        // The 9 is the length of the searched text, which puts the start just past the opening
        // quote. If `input` is not a string written in this form, it stays empty.
        if (at != std::string::npos) request.input = json_string_at(request.body, at + 9);
        std::string body = answer_for(request.input);
        // Recorded before the reply is sent, so a client that has its answer will find its request
        // in requests().
        requests_.push_back(request);
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
    }
    size_t sent = 0;
    while (sent < reply.size()) {
        // A send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error here instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace lirn::test
