// How MCP messages travel: newline-delimited JSON over a child's pipes, or streamable HTTP.
#include "interop/mcp_transport.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "interop/process.h"
#include "modules/http.h"

namespace lirn::mcp {

void server_fail(const ServerConfig& config, const std::string& what) {
    throw std::runtime_error("ProviderError: MCP server '" + config.name + "' " + what);
}

bool is_protocol_header(const std::string& lower_case_name) {
    for (const char* name : {"content-type", "accept", "mcp-session-id", "mcp-protocol-version"}) {
        if (lower_case_name == name) return true;
    }
    return false;
}

namespace {

// Bounds that keep a misbehaving server from growing memory or holding a run.
constexpr size_t kStderrTailBytes = 2048;
constexpr double kStopGraceSeconds = 2;
constexpr double kAnswerSeconds = 5;

// What this client answers to a request a server sends it: only ping is supported.
std::string answer_to(const Message& request) {
    if (request.method == "ping") return result_text(request.id, LirnValue::make_dict());
    return error_text(request.id, kMethodNotFound, "this client does not support '" + request.method + "'");
}

std::vector<std::string> command_of(const ServerConfig& config) {
    std::vector<std::string> command{config.program};
    command.insert(command.end(), config.arguments.begin(), config.arguments.end());
    return command;
}

bool is_our_response(const Message& message, int64_t id) {
    return message.kind == Message::Kind::Response && message.id.is_number() &&
           saturating_cast<int64_t>(message.id.number()) == id;
}

// A server started as a child process; one thread reads its output and error streams.
class StdioChannel final : public Channel {
public:
    StdioChannel(const ServerConfig& config, const interop::Limits& limits)
        : config_(config), limits_(limits), child_(command_of(config), config.environment) {
        reader_ = std::thread([this] { read_loop(); });
    }
    ~StdioChannel() override { close(); }

    Message exchange(int64_t id, const std::string& request, const ExecutionControl& control) override {
        {
            std::lock_guard lock(mutex_);
            if (!failure_.empty()) server_fail(config_, failure_);
            pending_[id] = std::nullopt;
        }
        struct Forget {
            StdioChannel& self;
            int64_t id;
            ~Forget() {
                std::lock_guard lock(self.mutex_);
                self.pending_.erase(id);
            }
        } forget{*this, id};
        send(request, control);
        std::unique_lock lock(mutex_);
        for (;;) {
            auto& slot = pending_[id];
            if (slot) return std::move(*slot);
            if (!failure_.empty()) server_fail(config_, failure_);
            arrived_.wait_for(lock, std::chrono::nanoseconds(kWaitSliceNs));
            lock.unlock();
            control.check();
            lock.lock();
        }
    }

    void notify(const std::string& notification, const ExecutionControl& control) override {
        send(notification, control);
    }

    bool alive() const override {
        std::lock_guard lock(mutex_);
        return failure_.empty();
    }

    void close() override {
        std::call_once(closed_, [this] {
            closing_ = true;
            if (reader_.joinable()) reader_.join();
            child_.stop(kStopGraceSeconds);
            fail_all("was stopped");
        });
    }

private:
    void send(const std::string& message, const ExecutionControl& control) {
        auto lock = lock_interruptibly(write_mutex_, control);
        if (child_.write_input(message + "\n", control)) return;
        // A server that stopped reading has usually ended: the reader says how, given a moment.
        std::unique_lock state(mutex_);
        arrived_.wait_for(state, std::chrono::milliseconds(300), [this] { return !failure_.empty(); });
        server_fail(config_, failure_.empty() ? "stopped reading its input" : failure_);
    }

    void fail_all(const std::string& why) {
        std::lock_guard lock(mutex_);
        if (failure_.empty()) failure_ = why;
        arrived_.notify_all();
    }

    std::string with_stderr(const std::string& what) const {
        return stderr_tail_.empty() ? what : what + "; its last error output: " + excerpt(stderr_tail_);
    }

    // One read of what is there, so a flood cannot outgrow the message limit between checks;
    // false at the end of the stream.
    static bool drain(int fd, std::string& into) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) into.append(buffer, static_cast<size_t>(n));
            if (n < 0 && errno == EINTR) continue;
            return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }

    void keep_stderr(std::string& chunk) {
        stderr_tail_ += chunk;
        chunk.clear();
        if (stderr_tail_.size() > kStderrTailBytes) stderr_tail_.erase(0, stderr_tail_.size() - kStderrTailBytes);
    }

    void read_loop() {
        std::string pending_line;
        bool stderr_open = true;
        while (!closing_) {
            pollfd entries[2] = {{child_.output(), POLLIN, 0}, {stderr_open ? child_.errors() : -1, POLLIN, 0}};
            ::poll(entries, 2, static_cast<int>(kWaitSliceNs / 1'000'000));
            if (entries[1].revents != 0) {
                std::string chunk;
                stderr_open = drain(child_.errors(), chunk);
                keep_stderr(chunk);
            }
            if (entries[0].revents == 0) continue;
            const bool open = drain(child_.output(), pending_line);
            if (!take_lines(pending_line)) return;
            if (!open) {
                std::string chunk;
                const int64_t until = ExecutionControl::now_ns() + 200'000'000;
                while (!child_.exited() && ExecutionControl::now_ns() < until) ::usleep(10'000);
                drain(child_.errors(), chunk);
                keep_stderr(chunk);
                fail_all(with_stderr(child_.exited() ? "exited" : "closed its output"));
                return;
            }
        }
    }

    // Handles every complete line; false when the server broke the protocol.
    bool take_lines(std::string& text) {
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            try {
                for (Message& message : read_messages(line)) take(std::move(message));
            } catch (const std::runtime_error& error) {
                fail_all(with_stderr(std::string("wrote ") + error.what()));
                return false;
            }
        }
        text.erase(0, start);
        if (text.size() > limits_.max_bytes) {
            fail_all("sent a message larger than " + std::to_string(limits_.max_bytes) + " bytes");
            return false;
        }
        return true;
    }

    void take(Message message) {
        switch (message.kind) {
            case Message::Kind::Response: {
                if (!message.id.is_number()) return;
                std::lock_guard lock(mutex_);
                auto it = pending_.find(saturating_cast<int64_t>(message.id.number()));
                if (it == pending_.end()) return;
                it->second = std::move(message);
                arrived_.notify_all();
                return;
            }
            case Message::Kind::Request: {
                // A server that does not take the answer fails its own request; the
                // connection's state shows that on the next exchange.
                try {
                    send(answer_to(message), ExecutionControl().child(kAnswerSeconds, "answer"));
                } catch (const std::runtime_error&) {
                }
                return;
            }
            case Message::Kind::Notification: return;
        }
    }

    const ServerConfig config_;
    const interop::Limits limits_;
    interop::ServedChild child_;
    std::thread reader_;
    std::atomic<bool> closing_{false};
    std::once_flag closed_;
    std::timed_mutex write_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<int64_t, std::optional<Message>> pending_;
    std::string failure_;      // why no request can be answered any more
    std::string stderr_tail_;  // read by the reader thread only, until it ends
};

// A server reached over streamable HTTP: each message is one POST, answered by JSON or by an
// event stream that is read as it arrives. No standalone GET stream is opened: this client
// offers the server nothing to ask for, and what a server says about a request travels on
// that request's stream.
class HttpChannel final : public Channel {
public:
    HttpChannel(const ServerConfig& config, const interop::Limits& limits) : config_(config), limits_(limits) {}
    ~HttpChannel() override { close(); }

    Message exchange(int64_t id, const std::string& request, const ExecutionControl& control) override {
        if (!alive()) throw_expired();
        std::optional<Message> answer;
        post(request, control, [&](Message& message) {
            if (is_our_response(message, id)) {
                answer = std::move(message);
                return true;
            }
            if (message.kind == Message::Kind::Request) answer_server(message, control);
            return false;
        });
        if (!answer) server_fail(config_, "answered without a response to the request");
        return std::move(*answer);
    }

    void notify(const std::string& notification, const ExecutionControl& control) override {
        post(notification, control, [](Message&) { return false; });
    }

    bool alive() const override {
        std::lock_guard lock(mutex_);
        return !expired_;
    }

    // Ends the session the server gave, if it still knows it; a server may refuse (405).
    void close() override {
        HttpOptions options = this->options(false);
        {
            std::lock_guard lock(mutex_);
            if (session_id_.empty() || expired_) return;
            session_id_.clear();
            expired_ = true;
        }
        try {
            http_request(HttpMethod::Delete, config_.url, "", options,
                         ExecutionControl().child(kStopGraceSeconds, "MCP session end"));
        } catch (const std::runtime_error&) {
        }
    }

    void set_protocol_version(const std::string& version) override {
        std::lock_guard lock(mutex_);
        protocol_version_ = version;
    }

private:
    using Take = std::function<bool(Message&)>;  // true: the awaited message, read no further
    using HttpHeaders = std::map<std::string, std::vector<std::string>>;

    HttpOptions options(bool with_body) const {
        HttpOptions options;
        // The caller's budget ends a request first; this only keeps the transfer bounded.
        options.timeout = std::min(config_.timeout + 1, HttpOptions::kMaxSeconds);
        options.max_body_bytes = HttpOptions::kMaxBodyLimit;
        for (const auto& [name, value] : config_.headers) add_request_header(options, name, value);
        if (with_body) add_request_header(options, "Content-Type", "application/json");
        add_request_header(options, "Accept", "application/json, text/event-stream");
        std::lock_guard lock(mutex_);
        if (!session_id_.empty()) add_request_header(options, "Mcp-Session-Id", session_id_);
        if (!protocol_version_.empty()) add_request_header(options, "MCP-Protocol-Version", protocol_version_);
        return options;
    }

    [[noreturn]] void throw_expired() const {
        throw SessionExpired("ProviderError: MCP server '" + config_.name + "' ended the session");
    }

    // A request the server sends on a stream is answered at once: it may wait for that.
    void answer_server(const Message& request, const ExecutionControl& control) {
        try {
            post(answer_to(request), control, [](Message&) { return false; });
        } catch (const std::runtime_error&) {
            control.check();
        }
    }

    // Posts `message` and hands each message of the answer to `take` as it arrives.
    void post(const std::string& message, const ExecutionControl& control, const Take& take) {
        HttpOptions options = this->options(true);
        const bool with_session = options.headers.count("mcp-session-id") != 0;
        AnswerReader reader(limits_.max_bytes, take);
        options.keep_streamed_body = false;
        options.on_head = [&](long, const HttpHeaders& headers) {
            remember_session(headers);
            reader.streamed = is_event_stream(headers);
        };
        options.on_body = [&](const std::string& piece) { reader.feed(piece); };
        HttpResponse response;
        try {
            response = http_request(HttpMethod::Post, config_.url, message, options, control);
        } catch (const ExecutionInterrupted&) {
            throw;
        } catch (const std::runtime_error& error) {
            if (!reader.fault.empty()) server_fail(config_, "wrote " + reader.fault);
            server_fail(config_, std::string("could not be reached: ") + error.what());
        }
        if (response.status == 404 && with_session) {
            {
                std::lock_guard lock(mutex_);
                expired_ = true;
            }
            throw_expired();
        }
        if (response.status < 200 || response.status > 299) {
            server_fail(config_, "answered HTTP " + std::to_string(response.status) + ": " + excerpt(response.body));
        }
        remember_session(response.headers);
        try {
            reader.finish();
        } catch (const std::runtime_error& error) {
            server_fail(config_, std::string("wrote ") + error.what());
        }
    }

    // The messages of one answer as its pieces arrive: events of a stream one by one, a JSON
    // answer once whole. Each is bounded by the interop byte limit.
    struct AnswerReader {
        AnswerReader(size_t limit, const Take& on_message) : events(limit), max_bytes(limit), take(on_message) {}

        void feed(const std::string& piece) {
            try {
                if (streamed) {
                    for (const std::string& data : events.feed(piece)) {
                        if (take_text(data)) throw HttpStreamEnd{};
                    }
                    return;
                }
                whole += piece;
                if (whole.size() > max_bytes) {
                    throw std::runtime_error("a message larger than " + std::to_string(max_bytes) + " bytes");
                }
            } catch (const ExecutionInterrupted&) {
                throw;
            } catch (const std::runtime_error& error) {
                fault = error.what();
                throw;
            }
        }

        void finish() {
            if (!streamed) take_text(whole);
            for (const std::string& data : events.finish()) take_text(data);
        }

        // True once the awaited message came; what follows it is not read.
        bool take_text(const std::string& text) {
            if (done || text.find_first_not_of(" \t\r\n") == std::string::npos) return done;
            for (Message& message : read_messages(text)) {
                if (take(message)) return done = true;
            }
            return false;
        }

        EventStreamReader events;
        size_t max_bytes;
        const Take& take;
        bool streamed = false;
        bool done = false;
        std::string whole;
        std::string fault;  // what was wrong with what the server wrote
    };

    static bool is_event_stream(const HttpHeaders& headers) {
        auto it = headers.find("content-type");
        return it != headers.end() && !it->second.empty() &&
               it->second.front().find("text/event-stream") != std::string::npos;
    }

    void remember_session(const HttpHeaders& headers) {
        auto it = headers.find("mcp-session-id");
        if (it == headers.end() || it->second.empty()) return;
        std::lock_guard lock(mutex_);
        if (!expired_) session_id_ = it->second.front();
    }

    const ServerConfig config_;
    const interop::Limits limits_;
    mutable std::mutex mutex_;
    std::string session_id_;
    std::string protocol_version_;
    bool expired_ = false;  // the server forgot the session, or it was ended here
};

}  // namespace

std::unique_ptr<Channel> open_stdio_channel(const ServerConfig& config) {
    try {
        return std::make_unique<StdioChannel>(config, interop::read_limits());
    } catch (const std::runtime_error& error) {
        server_fail(config, std::string("could not be started: ") + error.what());
    }
}

std::unique_ptr<Channel> open_http_channel(const ServerConfig& config) {
    return std::make_unique<HttpChannel>(config, interop::read_limits());
}

}  // namespace lirn::mcp
