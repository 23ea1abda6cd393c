// The HTTP exchange the model adapters share: one JSON POST under the request's control, with readable errors.
#pragma once

#include <string>

#include "modules/http.h"
#include "orchestration/provider_adapter.h"
#include "runtime/value.h"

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

// The request's turns as a List of {"role", "content"} Dicts.
LirnValue messages_value(const LLMRequest& request);

// Posts `body` as JSON to `url` under the request's control and returns the answer, a Dict.
// Transport failures, error statuses and malformed answers throw std::runtime_error with a
// message naming the URL for display ("HTTP 404 from URL: detail", "connection refused: URL",
// ...), `secret` redacted before any excerpt is cut; ExecutionInterrupted from the caller's
// control passes through unchanged.
LirnValue post_json(const std::string& url, const std::string& body, const HttpOptions& options,
                    const LLMRequest& request, const std::string& secret);

// Throws "malformed answer from URL: what".
[[noreturn]] void malformed_answer(const std::string& url, const std::string& what);

// A count field of an answer as int32; 0 when absent or not a Number.
int32_t count_field(const LirnValue& answer, const std::string& key);

// True when `url`'s host is a loopback address or "localhost".
bool is_loopback_url(const std::string& url);

}  // namespace lirn
