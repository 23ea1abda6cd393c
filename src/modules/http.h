// HTTP module: the script calls http->get/post/json, the checked transfer core under them, and the strict JSON reading they use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/execution_control.h"
#include "core/value.h"

namespace lirn {

// Limits and settings of one request; the defaults are those of a script call without options.
struct HttpOptions {
    static constexpr double kMaxSeconds = 3600;
    static constexpr uint64_t kMaxBodyLimit = 67108864;   // 64 MiB
    static constexpr uint64_t kMaxHeaderLimit = 1048576;  // 1 MiB
    static constexpr int32_t kMaxRedirectLimit = 10;

    double timeout = 30;
    double connect_timeout = 10;
    uint64_t max_body_bytes = 8388608;
    uint64_t max_header_bytes = 65536;
    bool follow_redirects = false;
    int32_t max_redirects = 5;
    std::string ca_file;  // empty: the transfer library's trust store
    std::string proxy;
    bool proxy_given = false;  // an empty proxy then disables proxies, environment included
    std::map<std::string, std::string> headers;  // lower-case name -> value
    // When set, each piece of a successful (2xx) answer's body is passed here as it arrives
    // (the body is still kept whole, unless keep_streamed_body is false); what it throws ends
    // the transfer with that failure, except HttpStreamEnd, which ends it as if the body ended there.
    std::function<void(const std::string& piece)> on_body;
    // When set with on_body: the answer's status and headers, just before its first piece.
    std::function<void(long status, const std::map<std::string, std::vector<std::string>>& headers)> on_head;
    bool keep_streamed_body = true;
};

// Thrown by an on_body reader that has what it wanted: the request returns what arrived.
struct HttpStreamEnd {};

// Builds the options of a script call; nullptr means no options argument (all defaults).
// Throws "HttpError: ..." for the first offending entry.
HttpOptions http_options(const LirnValue* value);

// Checks one request header against the token grammar and stores it lower-cased.
// Framing headers and duplicates are refused. Throws "HttpError: ...".
void add_request_header(HttpOptions& options, const std::string& name, const std::string& value);

enum class HttpMethod { Get, Post, Delete };

// Request bodies are capped here whatever max_body_bytes says; that option bounds replies.
constexpr size_t kMaxRequestBodyBytes = 8388608;

struct HttpResponse {
    long status = 0;
    std::string url;   // the request's text, or the resolved target of the last followed redirect
    std::string body;
    std::map<std::string, std::vector<std::string>> headers;  // lower-case name -> values in arrival order
};

// Performs one request, following redirects as the options allow, under a budget that is
// `control`'s child labelled "HTTP request" with the options' timeout. Module failures throw
// std::runtime_error "HttpError: ..."; the request's own budget running out throws the plain
// runtime error "TimeoutError: HTTP request deadline exceeded"; an interruption of `control`
// itself (outer deadline, cancellation, sibling failure) propagates as ExecutionInterrupted.
// Safe to call from several threads at once.
HttpResponse http_request(HttpMethod method, const std::string& url, std::string body,
                          const HttpOptions& options, const ExecutionControl& control);

// What a host places between a script's own HTTP exchanges (http-> calls, embedding requests)
// and the network: a recorder that performs and keeps them, or a replayer that answers from a
// recording. Request headers are not part of an exchange, so no key reaches a recording.
class HttpTap {
public:
    virtual ~HttpTap() = default;
    // One exchange of `kind` ("http" or "embed"); `perform` makes the real request. Failures
    // throw as http_request does.
    virtual HttpResponse exchange(const std::string& kind, HttpMethod method, const std::string& url,
                                  const std::string& body, const std::function<HttpResponse()>& perform,
                                  const ExecutionControl& control) = 0;
};

// http_request through `tap` when there is one.
HttpResponse tapped_request(HttpTap* tap, const std::string& kind, HttpMethod method, const std::string& url,
                            std::string body, const HttpOptions& options, const ExecutionControl& control);

// A value read by json_read_strict may lie inside at most this many arrays and objects.
constexpr int kHttpJsonMaxDepth = 128;

// Parses `text` as one strict JSON text; failures throw "HttpError: " + message.
LirnValue json_read_strict(const std::string& text);

// Serves `http->function(args...)`. `control` is the caller's budget (a default-constructed
// control has no deadline and no cancellation). Takes no interpreter lock.
// Exchanges go through `tap` when one is given.
LirnValue http_module_call(const std::string& function, const std::vector<LirnValue>& args,
                           const ExecutionControl& control, HttpTap* tap = nullptr);

// Throws std::runtime_error("HttpError: " + message).
[[noreturn]] void http_fail(const std::string& message);

}  // namespace lirn
