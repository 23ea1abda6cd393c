// The HTTP exchange the model adapters share: one JSON POST under the request's control, with readable errors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modules/http.h"
#include "core/provider_adapter.h"
#include "core/value.h"

namespace lirn {

// Local models may think for minutes; the caller's own deadlines still cut a call sooner.
constexpr double kDefaultProviderTimeout = 600;

// `base` and `path` joined with exactly one slash between them; a query of `base` stays at the end.
std::string join_url(const std::string& base, const std::string& path);

// `url` without any `user:password@` part: the only form of a URL that messages may show.
std::string url_for_display(const std::string& url);

// `text` with the secret blanked out as "[redacted]": every whole occurrence, and every run
// of at least its first 8 bytes, so a key that a server or an excerpt cut short goes too.
std::string redact(const std::string& text, const std::string& secret);

// How an adapter writes a turn of a tool round (an assistant turn carrying calls, or a
// "tool" turn carrying a result) in its service's own format.
using ToolTurnWriter = LirnValue (*)(const ConversationTurn& turn);

// The request's turns as a List of {"role", "content"} Dicts; the turns of tool rounds are
// written by `tool_turn`.
LirnValue messages_value(const LLMRequest& request, ToolTurnWriter tool_turn);

// The offered tools in the function shape both protocols share:
// [{"type": "function", "function": {"name", "description", "parameters"}}], without an empty description.
// Throws std::runtime_error naming a tool whose parameters are not a JSON object.
LirnValue tools_value(const std::vector<ToolDefinition>& tools);

// A call's arguments as a Dict; arguments that are not a JSON object give an empty one.
LirnValue arguments_value(const ToolCall& call);

// How an adapter reaches its service: the retry policy, the cap on requests in flight and
// the secret to blank out of every message.
struct TransportSettings {
    int32_t retries = 4;        // further attempts after a transient failure; 0: none
    int32_t max_in_flight = 0;  // 0: no cap
    std::string secret;
};

// Statuses that a later attempt may get past: the service was busy, overloaded or restarting.
bool is_transient_status(long status);

// Seconds a Retry-After value asks for (a number of seconds or an HTTP date); -1 when absent
// or unreadable. `now` is the current time in seconds since the epoch.
double retry_after_seconds(const std::string& value, double now);

// The POST exchange shared by the model adapters. Safe to use from several threads at once.
class ModelTransport {
public:
    explicit ModelTransport(TransportSettings settings) : settings_(std::move(settings)) {}

    // Posts `body` as JSON to `url` under the request's control and returns the answer, a Dict.
    // A transient failure (a status of is_transient_status, a refused connection) is tried
    // again after a wait: the service's Retry-After when it gives one, else an exponential
    // backoff with full jitter. Waits are cut by the request's control, and each retry is
    // reported through the request's `notice`. A failure throws std::runtime_error naming the
    // URL for display ("HTTP 404 from URL: detail", "connection refused: URL", ...), with the
    // secret redacted before any excerpt is cut; ExecutionInterrupted passes through unchanged.
    LirnValue post_json(const std::string& url, const std::string& body, const HttpOptions& options,
                        const LLMRequest& request);

    // The same exchange for a streamed answer: each piece of a successful answer's body goes to
    // `on_body` as it arrives, and the whole body is returned unread.
    std::string post_stream(const std::string& url, const std::string& body, HttpOptions options,
                            const LLMRequest& request, std::function<void(const std::string&)> on_body);

    // How many retries this transport has made so far.
    int64_t retries() const { return retries_.load(std::memory_order_relaxed); }

private:
    struct Attempt;
    HttpResponse successful(const std::string& url, const std::string& body, const HttpOptions& options,
                            const LLMRequest& request);
    Attempt attempt(const std::string& url, const std::string& body, const HttpOptions& options,
                    const ExecutionControl& control);
    void take_slot(const ExecutionControl& control);
    void release_slot();

    TransportSettings settings_;
    std::atomic<int64_t> retries_{0};
    std::mutex slots_mutex_;
    std::condition_variable slot_freed_;
    int32_t in_flight_ = 0;
};

// The texts as a List of Strings.
LirnValue text_list(const std::vector<std::string>& texts);

// Throws "malformed answer from URL: what".
[[noreturn]] void malformed_answer(const std::string& url, const std::string& what);

// A count field of an answer as int32; 0 when absent or not a Number.
int32_t count_field(const LirnValue& answer, const std::string& key);

// True when `url`'s host is a loopback address or "localhost".
bool is_loopback_url(const std::string& url);

}  // namespace lirn
