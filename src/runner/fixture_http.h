// Loopback HTTP/1.1 server for the self-check scenarios and tests: one thread accepts, one serves each connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lirn {

// A listening TCP socket on 127.0.0.1 at a port the system picks, opened close-on-exec;
// `port` receives the port. Throws, naming `who`, when the socket cannot be opened.
int listen_on_loopback(int& port, const std::string& who);

// Once-per-process start of the socket layer. POSIX sockets need none, so it only records success.
struct MinimalHttp {
    static bool initialize();
};

class HttpFixture {
public:
    // Takes the raw request (head, blank line and body) and returns the raw response.
    using Handler = std::function<std::string(const std::string& request)>;

    // How a connection ends: after its first answer, or when an answer says
    // "Connection: close" (or the client leaves or falls silent), as a kept-alive service does.
    enum class Connections { close_each, keep_open };

    explicit HttpFixture(Handler handler, Connections connections = Connections::close_each);
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    int port() const { return port_; }
    int active_requests() const { return active_requests_.load(); }
    int served_requests() const { return served_requests_.load(); }

    // A complete response that closes its connection; `headers` are extra lines, each ending in CR LF.
    static std::string response(const std::string& body, int status, const std::string& headers);

    // Serves the requests of one connection on `socket` and closes it.
    void serve(int socket);

private:
    bool answer_one(int socket, std::string& pending);
    void accept_loop();
    bool read_more(int socket, std::string& buffer);
    void send_all(int socket, const std::string& text);

    std::atomic<int32_t> active_requests_{0};
    std::atomic<int32_t> served_requests_{0};
    int port_ = 0;
    int listener_ = -1;
    Handler handler_;
    Connections connections_;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::vector<std::thread> connection_threads_;  // touched by the accept thread, then by the destructor
};

}  // namespace lirn
