// The model adapters' HTTP exchange: posting a JSON body and turning every failure into a readable message.
#include "providers/provider_http.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>

namespace lirn {

namespace {

// An error body is quoted in the message only up to this many bytes.
constexpr size_t kMaxDetailBytes = 300;

// A message shorter than the prefix compares unequal and comes back whole.
std::string without_prefix(const std::string& message, const std::string& prefix) {
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

// Only `text` is lowered, so the needle must already be in lower case. The folding covers ASCII
// letters and does not depend on the locale.
bool contains_ignoring_case(const std::string& text, const std::string& lower_needle) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find(lower_needle) != std::string::npos;
}

// One line of printable text, shortened: what an error body may add to a message.
std::string printable_excerpt(const std::string& text) {
    // The length is tested before each byte is added, so a text of exactly 300 bytes gets no dots
    // and a longer one ends as 300 bytes plus "...".
    std::string out;
    for (char c : text) {
        if (out.size() >= kMaxDetailBytes) {
            out += "...";
            break;
        }
        // Line breaks and other control bytes become spaces, which keeps the message on one line.
        // The cast matters where char is signed: bytes of 0x80 and above would be negative there
        // and be blanked too.
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// The service's own explanation of an error status: {"error": "..."}, {"error": {"message": "..."}},
// or else the start of the body when it is text.
// The secret is blanked before the excerpt is cut, so a cut never leaves part of it behind.
std::string error_detail(const std::string& body, const std::string& secret) {
    // Tries the most specific explanation first. {"error": {"code": 1}, "message": "busy"} has no
    // message inside `error`, so the outer one gives "busy". JSON with none of these fields ends
    // at the raw body, like text that does not parse.
    try {
        LirnValue answer = json_read_strict(body);
        const LirnValue* error = answer.find("error");
        if (error && error->is_string()) return printable_excerpt(redact(error->s(), secret));
        const LirnValue* message = error ? error->find("message") : nullptr;
        if (message && message->is_string()) return printable_excerpt(redact(message->s(), secret));
        message = answer.find("message");
        if (message && message->is_string()) return printable_excerpt(redact(message->s(), secret));
    } catch (const std::runtime_error&) {
        // not JSON: fall back to the text itself
    }
    return printable_excerpt(redact(body, secret));
}

// Where the authority of `url` starts and ends; npos when it has no scheme.
std::pair<size_t, size_t> authority_span(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return {std::string::npos, std::string::npos};
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    return {start, end == std::string::npos ? url.size() : end};
}

// What a failed transfer means for the caller, read from the transfer library's words.
struct TransportFailure {
    std::string message;
    bool before_any_answer = false;  // the connection was never made: safe to try again
};

// Turns the library's wording into a message and decides whether attempt may mark it transient.
// Only a connection that was never made sets the flag; after a time-out or a broken transfer the
// server may already have acted on the POST, so it is not repeated.
TransportFailure transport_failure(const std::string& url, const std::string& message, const HttpOptions& options,
                                   const std::string& secret) {
    std::string detail = redact(without_prefix(message, "HttpError: "), secret);
    if (detail == "TimeoutError: HTTP request deadline exceeded") {
        return {"no answer from " + url + " within " + number_to_string(options.timeout) + " s"};
    }
    // libcurl words a refused connection either way, depending on its version.
    if (contains_ignoring_case(detail, "connection refused") || contains_ignoring_case(detail, "couldn't connect")) {
        return {"connection refused: " + url, true};
    }
    if (detail == "response body limit exceeded") {
        return {"answer from " + url + " is larger than the limit of " + std::to_string(options.max_body_bytes) + " bytes"};
    }
    return {"request to " + url + " failed: " + detail};
}

// Waits between attempts: doubling from the first, each drawn at random below its ceiling
// (full jitter) so that many clients turned away together do not return together.
constexpr double kFirstBackoffSeconds = 0.5;
constexpr double kMaxBackoffSeconds = 30;
// A service asking for a longer pause than this is waited for this long at most.
constexpr double kMaxRetryAfterSeconds = 60;

// `retry` counts from 0, so the ceilings run 0.5, 1, 2, 4 seconds and so on; retry 6 would give 32
// and is held at 30. Capping the exponent at 16 keeps the power small however many retries are
// configured. The generator is per thread, so concurrent calls need no lock.
double backoff_seconds(int32_t retry) {
    thread_local std::mt19937 random{std::random_device{}()};
    double ceiling = std::min(kMaxBackoffSeconds, kFirstBackoffSeconds * std::ldexp(1.0, std::min(retry, 16)));
    return std::uniform_real_distribution<double>(0, ceiling)(random);
}

// Wall-clock time, because it is compared with the calendar date a Retry-After header may hold.
double now_seconds() { return static_cast<double>(std::time(nullptr)); }

// `text` read as a JSON object; Null when it is not one.
LirnValue json_object(const std::string& text) {
    // Valid JSON of another kind, such as a list, gives Null just as unreadable text does. Callers
    // choose what that means: tools_value throws, arguments_value uses an empty object.
    try {
        LirnValue value = json_read_strict(text);
        return value.is_dict() ? value : LirnValue();
    } catch (const std::runtime_error&) {
        return LirnValue();
    }
}

}  // namespace

std::string join_url(const std::string& base, const std::string& path) {
    // The path goes before the query; a fragment is never sent, so it is dropped.
    size_t suffix = base.find_first_of("?#");
    std::string query;
    // Without a '#', find returns npos and the count is huge, which substr cuts to the rest of the
    // string.
    if (suffix != std::string::npos && base[suffix] == '?') query = base.substr(suffix, base.find('#', suffix) - suffix);
    std::string head = base.substr(0, suffix);
    size_t end = head.find_last_not_of('/');
    std::string trimmed = end == std::string::npos ? "" : head.substr(0, end + 1);
    return trimmed + "/" + without_prefix(path, "/") + query;
}

std::string url_for_display(const std::string& url) {
    auto [start, end] = authority_span(url);
    if (start == std::string::npos) return url;
    size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

// Blanks the secret and also a cut-off copy of it, provided at least its first eight characters
// are there. With the secret "abcdefghijkl", the text "abcdefghij!" becomes "[redacted]!". A
// secret shorter than eight characters must appear whole.
std::string redact(const std::string& text, const std::string& secret) {
    constexpr size_t kShortestRun = 8;
    // An empty secret would be found at each position without moving forward, so the loop would
    // not end.
    if (secret.empty()) return text;
    const std::string head = secret.substr(0, std::min(kShortestRun, secret.size()));
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, from)) {
        size_t length = head.size();
        while (length < secret.size() && at + length < text.size() && text[at + length] == secret[length]) ++length;
        out.append(text, from, at - from);
        out += "[redacted]";
        // The search resumes after the matched run, so the replacement text is not scanned again.
        from = at + length;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// Keeps the turns in order. Plain ones have the same form for each provider; turns with tool calls
// or tool results differ, so the adapter's own writer makes them.
LirnValue messages_value(const LLMRequest& request, ToolTurnWriter tool_turn) {
    LirnValue list = LirnValue::make_list();
    for (const ConversationTurn& turn : request.messages) {
        if (!turn.tool_calls.empty() || turn.role == "tool") {
            list.mut_items().push_back(tool_turn(turn));
            continue;
        }
        list.mut_items().push_back(LirnValue::make_dict(
            {{"role", LirnValue::make_string(turn.role)}, {"content", LirnValue::make_string(turn.content)}}));
    }
    return list;
}

// Throws on parameters that are not a JSON object, which stops the call before anything is sent.
// An empty description is left out.
LirnValue tools_value(const std::vector<ToolDefinition>& tools) {
    LirnValue list = LirnValue::make_list();
    for (const ToolDefinition& tool : tools) {
        LirnValue parameters = json_object(tool.parameters_json);
        if (parameters.is_null()) throw std::runtime_error("the parameters of tool '" + tool.name + "' are not a JSON object");
        LirnValue function =
            LirnValue::make_dict({{"name", LirnValue::make_string(tool.name)}, {"parameters", std::move(parameters)}});
        if (!tool.description.empty()) function.mut_entries()["description"] = LirnValue::make_string(tool.description);
        list.mut_items().push_back(LirnValue::make_dict(
            {{"type", LirnValue::make_string("function")}, {"function", std::move(function)}}));
    }
    return list;
}

// Does not throw, unlike tools_value: these arguments come from the model, and one bad call in the
// history should not stop the conversation from being sent.
LirnValue arguments_value(const ToolCall& call) {
    // A model's malformed arguments were answered with an error by the tool already.
    LirnValue arguments = json_object(call.arguments_json);
    return arguments.is_null() ? LirnValue::make_dict() : arguments;
}

void malformed_answer(const std::string& url, const std::string& what) {
    throw std::runtime_error("malformed answer from " + url_for_display(url) + ": " + what);
}

// Statuses worth another attempt with the same body. Others, such as 400 or 401, fail at once
// because repeating the request would not change the answer.
bool is_transient_status(long status) {
    static constexpr long kTransient[] = {408, 429, 500, 502, 503, 504, 529};
    return std::find(std::begin(kTransient), std::end(kTransient), status) != std::end(kTransient);
}

// Reads both forms of Retry-After, a number of seconds or an HTTP date. -1 means there is no
// usable value and leads to the random backoff, while 0 means retry at once.
double retry_after_seconds(const std::string& value, double now) {
    size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos) return -1;
    std::string text = value.substr(first, value.find_last_not_of(' ') - first + 1);
    // More than nine digits skips the conversion and gives the longest wait allowed, so std::stod
    // cannot fail on an endless number. Shorter values are capped later, in successful.
    if (text.find_first_not_of("0123456789") == std::string::npos)
        return text.size() > 9 ? kMaxRetryAfterSeconds : std::stod(text);
    std::tm date{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
    // Text left over after the date makes the whole value unusable.
    if (!end || *end != '\0') return -1;
    // The date is in GMT, so timegm is needed; mktime would read it as local time. A date already
    // past gives 0, not a negative number that would look like a missing header.
    return std::max(0.0, static_cast<double>(::timegm(&date)) - now);
}

LirnValue text_list(const std::vector<std::string>& texts) {
    LirnValue list = LirnValue::make_list();
    for (const std::string& text : texts) list.mut_items().push_back(LirnValue::make_string(text));
    return list;
}

// The result of one POST. Failed transfers and error statuses both fill `failure`, so the retry
// loop needs only that one test; `transient` and `retry_after` matter only when it is set.
struct ModelTransport::Attempt {
    HttpResponse response;
    std::string failure;  // empty: the response is an answer to read
    bool transient = false;
    double retry_after = -1;
};

// Blocks until fewer than max_in_flight calls are running. The count goes up only once the wait is
// over, so an exception from check() leaves nothing to give back.
void ModelTransport::take_slot(const ExecutionControl& control) {
    if (settings_.max_in_flight <= 0) return;
    std::unique_lock<std::mutex> lock(slots_mutex_);
    while (in_flight_ >= settings_.max_in_flight) {
        control.check();
        // Waits in short slices so that check() runs regularly even when no slot is freed. The
        // loop then tests the count again, which also covers spurious wake-ups.
        slot_freed_.wait_for(lock, std::chrono::nanoseconds(kWaitSliceNs));
    }
    ++in_flight_;
}

// Tests the same setting as take_slot, so the count is untouched when there is no cap. The lock is
// dropped before the notification so the woken thread can take it at once.
void ModelTransport::release_slot() {
    if (settings_.max_in_flight <= 0) return;
    {
        std::lock_guard<std::mutex> lock(slots_mutex_);
        --in_flight_;
    }
    slot_freed_.notify_one();
}

// Makes one exchange and reports ordinary failures in the result instead of throwing; only an
// interruption passes through. That lets successful decide about retries in one place.
ModelTransport::Attempt ModelTransport::attempt(const std::string& url, const std::string& body,
                                                const HttpOptions& options, const ExecutionControl& control) {
    // Must come before the guard below: if the wait throws, no slot is held and none may be
    // released. From then on the guard returns the slot on each way out.
    take_slot(control);
    struct Release {
        ModelTransport& transport;
        ~Release() { transport.release_slot(); }
    } release{*this};
    const std::string shown = url_for_display(url);
    Attempt outcome;
    try {
        outcome.response = http_request(HttpMethod::Post, url, body, options, control);
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        TransportFailure failure = transport_failure(shown, error.what(), options, settings_.secret);
        outcome.failure = failure.message;
        outcome.transient = failure.before_any_answer;
        return outcome;
    }
    long status = outcome.response.status;
    // Any 2xx status leaves `failure` empty, which marks the body as an answer to read.
    if (status >= 200 && status <= 299) return outcome;
    std::string detail = error_detail(outcome.response.body, settings_.secret);
    outcome.failure = "HTTP " + std::to_string(status) + " from " + shown + (detail.empty() ? "" : ": " + detail);
    outcome.transient = is_transient_status(status);
    auto retry_after = outcome.response.headers.find("retry-after");
    // The first value counts when the header is repeated.
    if (retry_after != outcome.response.headers.end() && !retry_after->second.empty()) {
        outcome.retry_after = retry_after_seconds(retry_after->second.front(), now_seconds());
    }
    return outcome;
}

// Repeats attempt until it succeeds, fails for good or uses up the retries. With 4 retries there
// are at most 5 posts. The local control stands in for a request without one, so the code below
// need not test for null.
HttpResponse ModelTransport::successful(const std::string& url, const std::string& body, const HttpOptions& options,
                                        const LLMRequest& request) {
    ExecutionControl unbounded;
    const ExecutionControl& control = request.control ? *request.control : unbounded;
    Attempt outcome;
    for (int32_t retry = 0;; ++retry) {
        int64_t started = ExecutionControl::now_ns();
        outcome = attempt(url, body, options, control);
        bool again = !outcome.failure.empty() && outcome.transient && retry < settings_.retries;
        // -1 tells the observer that no further attempt follows. Otherwise the server's pause,
        // held to 60 seconds, is used before the random backoff; a server asking for 300 is waited
        // for 60.
        double wait = !again                     ? -1
                      : outcome.retry_after >= 0 ? std::min(outcome.retry_after, kMaxRetryAfterSeconds)
                                                 : backoff_seconds(retry);
        // Reported after successes as well as failures, and before the throw below, so the
        // observer also sees the last failed attempt. Attempts are numbered from 1.
        if (request.attempt_ended) {
            request.attempt_ended({retry + 1, ExecutionControl::now_ns() - started, outcome.response.status,
                                   outcome.failure, wait});
        }
        if (outcome.failure.empty()) break;
        if (!again) {
            std::string tries =
                retry == 0 ? "" : " (after " + std::to_string(retry) + (retry == 1 ? " retry)" : " retries)");
            throw std::runtime_error(outcome.failure + tries);
        }
        // Relaxed order is enough: this is a plain tally, and no other data is published through
        // it.
        retries_.fetch_add(1, std::memory_order_relaxed);
        if (request.notice) {
            // Rounded to milliseconds for reading, so 0.41237 is shown as 0.412; the sleep uses
            // the exact value.
            request.notice("retry " + std::to_string(retry + 1) + " of " + std::to_string(settings_.retries) + " in " +
                           number_to_string(std::round(wait * 1000) / 1000) + " s: " + outcome.failure);
        }
        // The slot was given back when attempt returned, so other calls can run during this pause.
        control.sleep(wait);
    }
    return std::move(outcome.response);
}

// `options` is taken by value so that the callback is set on a copy and the caller's options stay
// as they were.
std::string ModelTransport::post_stream(const std::string& url, const std::string& body, HttpOptions options,
                                        const LLMRequest& request, std::function<void(const std::string&)> on_body) {
    options.on_body = std::move(on_body);
    return successful(url, body, options, request).body;
}

// Parsing comes after the retry loop, so a 2xx answer that is not a JSON object fails at once and
// is not requested again.
LirnValue ModelTransport::post_json(const std::string& url, const std::string& body, const HttpOptions& options,
                                    const LLMRequest& request) {
    HttpResponse response = successful(url, body, options, request);
    LirnValue answer;
    try {
        answer = json_read_strict(response.body);
    } catch (const std::runtime_error& error) {
        malformed_answer(url, redact(without_prefix(error.what(), "HttpError: "), settings_.secret));
    }
    if (!answer.is_dict()) malformed_answer(url, "not a JSON object");
    return answer;
}

// A missing or non-numeric count reads as 0, so callers cannot tell it from a real zero;
// openai_response relies on this to work out a missing total.
int32_t count_field(const LirnValue& answer, const std::string& key) {
    const LirnValue* field = answer.find(key);
    return field && field->is_number() ? saturating_cast<int32_t>(field->number()) : 0;
}

// Decides from the text alone, with no name lookup. A URL without a scheme is never loopback.
bool is_loopback_url(const std::string& url) {
    auto [start, end] = authority_span(url);
    if (start == std::string::npos) return false;
    std::string authority = url.substr(start, end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        // Keeps the brackets, since an IPv6 address has colons of its own. If ']' is missing, npos
        // + 1 wraps to 0 and the host is empty, so the answer is false.
        host = authority.substr(0, authority.find(']') + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    bool loopback_v4 = host.compare(0, 4, "127.") == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
    return host == "localhost" || host == "[::1]" || loopback_v4;
}

}  // namespace lirn
