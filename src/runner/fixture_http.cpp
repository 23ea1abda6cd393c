// Loopback HTTP fixture: accept loop, per-connection request framing by Content-Length, and responses.
#include "runner/fixture_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <stdexcept>
#include <system_error>

namespace lirn {

namespace {

constexpr int kAcceptSliceMs = 10;
// How long a connection may stay silent before it is dropped without an answer.
constexpr int kReceiveTimeoutMs = 2000;
constexpr size_t kReadChunk = 4096;
constexpr size_t kSendChunk = 65536;
// A request beyond this is dropped, so a runaway client cannot grow the buffer without end.
constexpr size_t kMaxRequestBytes = 32u << 20;

// The request's Content-Length; 0 without the header, false when its value is not a number.
bool content_length(const std::string& head, uint64_t& length) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    const std::string key = "\ncontent-length:";
    size_t at = lower.find(key);
    length = 0;
    if (at == std::string::npos) return true;
    size_t pos = at + key.size();
    size_t end = lower.find('\r', pos);
    if (end == std::string::npos) end = lower.size();
    while (pos < end && (lower[pos] == ' ' || lower[pos] == '\t')) ++pos;
    auto [stop, error] = std::from_chars(lower.data() + pos, lower.data() + end, length);
    if (error != std::errc() || stop == lower.data() + pos) return false;
    for (const char* p = stop; p < lower.data() + end; ++p) {
        if (*p != ' ' && *p != '\t') return false;
    }
    return true;
}

}  // namespace

int listen_on_loopback(int& port, const std::string& who) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error(who + ": cannot open a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener);
        throw std::runtime_error(who + ": cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return listener;
}

bool MinimalHttp::initialize() {
    static const bool ready = true;
    return ready;
}

HttpFixture::HttpFixture(Handler handler, Connections connections)
    : handler_(std::move(handler)), connections_(connections) {
    if (!MinimalHttp::initialize()) throw std::runtime_error("fixture network initialization");
    listener_ = listen_on_loopback(port_, "fixture");
    try {
        accept_thread_ = std::thread([this] { accept_loop(); });
    } catch (const std::system_error&) {
        ::close(listener_);
        throw;
    }
}

HttpFixture::~HttpFixture() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    for (std::thread& thread : connection_threads_) thread.join();
    ::close(listener_);
}

void HttpFixture::accept_loop() {
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, kAcceptSliceMs) <= 0 || !(ready.revents & POLLIN)) continue;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        try {
            connection_threads_.emplace_back([this, connection] { serve(connection); });
        } catch (const std::system_error&) {
            ::close(connection);  // no thread to serve it: refuse the connection
        }
    }
}

// Appends what the peer sends next. False on close, error, silence past the receive
// time-out, or stopping; the wait is sliced so a stopping fixture is noticed at once.
bool HttpFixture::read_more(int socket, std::string& buffer) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
    for (;;) {
        if (stopping_ || std::chrono::steady_clock::now() >= give_up) return false;
        pollfd ready{socket, POLLIN, 0};
        int polled = ::poll(&ready, 1, kAcceptSliceMs);
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        char chunk[kReadChunk];
        ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(got));
        return buffer.size() <= kMaxRequestBytes;
    }
}

void HttpFixture::serve(int socket) {
    // Bounds a send to a client that stopped reading, so the destructor cannot hang on it.
    timeval send_limit{kReceiveTimeoutMs / 1000, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    std::string pending;
    while (answer_one(socket, pending) && connections_ == Connections::keep_open) {
    }
    ::close(socket);
}

// Reads one whole request (what `pending` holds first), answers it and drops it from
// `pending`. False when no whole request came, or the answer ends the connection.
bool HttpFixture::answer_one(int socket, std::string& pending) {
    size_t head_end = std::string::npos;
    uint64_t length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = pending.find("\r\n\r\n");
            if (head_end != std::string::npos && !content_length(pending.substr(0, head_end), length)) return false;
        }
        if (head_end != std::string::npos && pending.size() - head_end - 4 >= length) break;
        if (!read_more(socket, pending)) return false;
    }
    const size_t request_end = head_end + 4 + static_cast<size_t>(length);
    ++served_requests_;
    ++active_requests_;
    std::string answer;
    try {
        answer = handler_(pending.substr(0, request_end));
    } catch (...) {
        answer = response("fixture failure", 500, "");
    }
    --active_requests_;
    pending.erase(0, request_end);
    send_all(socket, answer);
    const std::string_view head = std::string_view(answer).substr(0, answer.find("\r\n\r\n") + 2);
    return head.find("\r\nConnection: close\r\n") == std::string_view::npos;
}

void HttpFixture::send_all(int socket, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size() && !stopping_) {
        size_t piece = std::min(kSendChunk, text.size() - sent);
        // MSG_NOSIGNAL: a client that already left must not kill the process with SIGPIPE.
        ssize_t done = ::send(socket, text.data() + sent, piece, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        sent += static_cast<size_t>(done);
    }
}

std::string HttpFixture::response(const std::string& body, int status, const std::string& headers) {
    return "HTTP/1.1 " + std::to_string(status) + " fixture\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

}  // namespace lirn
