// The MCP server side: answers a client on standard input and output with a fixed set of
// tools, each call running on its own thread.
#include "interop/mcp_server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "interop/mcp_protocol.h"

namespace lirn::mcp {

namespace {

// Answers newline-separated JSON-RPC requests read from one descriptor by writing to another, with
// each tool call on a thread of its own. serve polls the input, cuts it into lines and hands them
// to Server on the calling thread; quick requests are answered right there, while a tools/call
// gets a worker that writes its own answer. Both sides share the records of running and cancelled
// calls under mutex_, and write_mutex_ keeps output lines whole. A call is registered before its
// thread starts, so a cancellation finds it at any moment, and answers to calls can come out of
// order.
class Server {
public:
    Server(int out, const std::vector<ServedTool>& tools) : out_(out), tools_(tools) {}
    // Cancelling first makes finish go straight to joining. The join is required: destroying a
    // std::thread that is still joinable ends the process.
    ~Server() {
        cancel_all();
        finish();
    }

    void take_line(const std::string& line) {
        std::vector<Message> messages;
        try {
            messages = read_messages(line);
        } catch (const std::runtime_error& error) {
            // No id is known for a text that could not be read, so a default LirnValue stands in
            // its place. Nothing from a batch has been handled at this point.
            write(error_text(LirnValue(), kParseError, std::string("received ") + error.what()));
            return;
        }
        for (Message& message : messages) take(std::move(message));
    }

    // Cancels what still runs.
    void cancel_all() {
        std::lock_guard lock(mutex_);
        for (auto& [id, flag] : running_) {
            // The flag is null until the runner has reported it; track sets such a late one
            // because stopping_ is true by then.
            if (flag) flag->store(true);
        }
        stopping_ = true;
    }

    // Waits for every call to answer; `stop` turns waiting into cancelling.
    void finish(const CancelFlag& stop = nullptr) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (running_.empty() || stopping_) break;
            }
            // The lock above is released first because cancel_all takes mutex_ itself. After it,
            // stopping_ ends the loop on the next pass, and the joins below wait for the cancelled
            // runners to return.
            if (stop && stop->load()) cancel_all();
            std::this_thread::sleep_for(std::chrono::nanoseconds(kWaitSliceNs));
        }
        for (std::thread& worker : workers_) {
            if (worker.joinable()) worker.join();
        }
        workers_.clear();
    }

private:
    // Responses are dropped since this server sends no requests. Calls leave this thread at once,
    // so a ping or a cancellation can be handled while a tool runs.
    void take(Message message) {
        if (message.kind == Message::Kind::Response) return;
        if (message.kind == Message::Kind::Notification) {
            if (message.method == "notifications/cancelled") cancel(message.params);
            return;
        }
        if (message.method == "initialize") return write(result_text(message.id, initialize_result(message.params)));
        if (message.method == "ping") return write(result_text(message.id, LirnValue::make_dict()));
        if (message.method == "tools/list") return write(result_text(message.id, tool_list()));
        if (message.method == "tools/call") return start_call(std::move(message));
        write(error_text(message.id, kMethodNotFound, "this server does not support '" + message.method + "'"));
    }

    static LirnValue initialize_result(const LirnValue& params) {
        const LirnValue* asked = params.find("protocolVersion");
        std::string version(kProtocolVersions[0]);
        // A version this server speaks is echoed; otherwise the newest is offered. Asked for
        // "2025-06-18" it answers the same, asked for "2024-11-05" it answers "2025-11-25".
        if (asked != nullptr && asked->is_string() && speaks_version(asked->s())) version = asked->s();
        LirnValue capabilities = LirnValue::make_dict();
        capabilities.mut_entries().emplace("tools", LirnValue::make_dict());
        LirnValue info = LirnValue::make_dict();
        info.mut_entries().emplace("name", LirnValue::make_string("lirn"));
        info.mut_entries().emplace("version", LirnValue::make_string("0.1.0"));
        LirnValue result = LirnValue::make_dict();
        result.mut_entries().emplace("protocolVersion", LirnValue::make_string(version));
        result.mut_entries().emplace("capabilities", std::move(capabilities));
        result.mut_entries().emplace("serverInfo", std::move(info));
        return result;
    }

    LirnValue tool_list() const {
        LirnValue list = LirnValue::make_list();
        for (const ServedTool& tool : tools_) list.mut_items().push_back(tool_entry(tool.definition));
        LirnValue result = LirnValue::make_dict();
        result.mut_entries().emplace("tools", std::move(list));
        return result;
    }

    void start_call(Message message) {
        const LirnValue* name = message.params.find("name");
        const ServedTool* tool = nullptr;
        for (const ServedTool& candidate : tools_) {
            if (name != nullptr && name->is_string() && candidate.definition.name == name->s()) tool = &candidate;
        }
        if (tool == nullptr) return write(error_text(message.id, kInvalidParams, "no such tool"));
        const LirnValue* arguments = message.params.find("arguments");
        std::string arguments_json = arguments != nullptr && arguments->is_dict() ? to_json(*arguments) : "{}";
        // The JSON text keeps id 1 and id "1" apart, as the second carries its quotes.
        const std::string key = to_json(message.id);
        {
            std::lock_guard lock(mutex_);
            if (running_.count(key)) return write(error_text(message.id, kInvalidRequest, "request id in use"));
            // The null entry reserves the id before the worker exists, so a repeated id is refused
            // and a cancellation is remembered even before there is a flag.
            running_[key] = nullptr;
        }
        // Must run without mutex_ held: it locks that mutex itself, which is not recursive.
        reap_finished();
        std::lock_guard lock(mutex_);
        // Request data is captured by value because `message` is gone when start_call returns;
        // `tool` points into the caller's vector. The lock held here keeps the worker from listing
        // itself as finished before its thread is in workers_.
        workers_.emplace_back([this, tool, id = message.id, key, arguments_json] {
            ToolResult result;
            try {
                result = tool->run(arguments_json, [&](const CancelFlag& flag) { track(key, flag); });
            } catch (const std::exception& error) {
                // A runner that throws still answers, with the exception's text as a tool error.
                result = {error.what(), true};
            }
            bool answer = true;
            {
                std::lock_guard state(mutex_);
                running_.erase(key);
                // The client gave up on a cancelled call: it gets no answer.
                answer = cancelled_.erase(key) == 0;
                finished_.push_back(std::this_thread::get_id());
            }
            if (answer) write(result_text(id, call_result(result.text, result.is_error)));
        });
    }

    void track(const std::string& key, const CancelFlag& flag) {
        std::lock_guard lock(mutex_);
        running_[key] = flag;
        // Covers a cancellation that came between registering the call and the runner reporting
        // its flag.
        if (stopping_ || cancelled_.count(key)) flag->store(true);
    }

    void cancel(const LirnValue& params) {
        const LirnValue* id = params.find("requestId");
        if (id == nullptr) return;
        std::lock_guard lock(mutex_);
        auto it = running_.find(to_json(*id));
        // An id that is not running must not be recorded: it would stay in cancelled_ and swallow
        // the answer of a later call reusing that id.
        if (it == running_.end()) return;
        cancelled_.insert(it->first);
        if (it->second) it->second->store(true);
    }

    // Joins the threads whose calls have answered, so a long session does not pile them up.
    void reap_finished() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex_);
            for (auto it = workers_.begin(); it != workers_.end();) {
                bool finished = false;
                // Ids are compared safely because a thread's id cannot be reused before it is
                // joined.
                for (const std::thread::id& id : finished_) finished = finished || it->get_id() == id;
                if (finished) {
                    done.push_back(std::move(*it));
                    it = workers_.erase(it);
                } else {
                    ++it;
                }
            }
            finished_.clear();
        }
        // Joined outside the lock, since a listed worker may still be writing its answer and other
        // workers need mutex_ meanwhile.
        for (std::thread& worker : done) worker.join();
    }

    // Takes no lock but write_mutex_, so it can be called with mutex_ held, as start_call does for
    // a repeated id. The loop continues after a partial write while the lock keeps other answers
    // out of the line.
    void write(const std::string& message) {
        std::lock_guard lock(write_mutex_);
        std::string line = message + "\n";
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(out_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the client is gone; reading its end will show that
            done += static_cast<size_t>(n);
        }
    }

    const int out_;
    // The caller's vector must outlive the server and stay unchanged, as workers hold pointers
    // into it.
    const std::vector<ServedTool>& tools_;
    std::mutex write_mutex_;
    std::mutex mutex_;
    std::map<std::string, CancelFlag> running_;  // by the JSON text of the request id
    std::set<std::string> cancelled_;            // running calls the client cancelled
    std::list<std::thread> workers_;
    std::vector<std::thread::id> finished_;
    bool stopping_ = false;
};

}  // namespace

int serve(int in, int out, const std::vector<ServedTool>& tools, const CancelFlag& stop, size_t max_message_bytes) {
    Server server(out, tools);
    std::string pending;
    char buffer[65536];
    while (!(stop && stop->load())) {
        pollfd entry{in, POLLIN, 0};
        // The timeout bounds how long a stop goes unnoticed while the client is silent.
        if (::poll(&entry, 1, static_cast<int>(kWaitSliceNs / 1'000'000)) <= 0) continue;
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = pending.substr(start, end - start);
            if (line.find_first_not_of(" \t\r") != std::string::npos) server.take_line(line);
        }
        pending.erase(0, start);
        // Measured after complete lines are taken out, so many short messages in one read do not
        // add up. Returning here runs the destructor, which cancels and joins the calls under way.
        if (pending.size() > max_message_bytes) return 1;
    }
    // The client closed its end: the calls under way still answer, unless a stop signal comes.
    server.finish(stop);
    return 0;
}

}  // namespace lirn::mcp
