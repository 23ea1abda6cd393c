// The model adapters' HTTP exchange: posting a JSON body and turning every failure into a readable message.
#include "providers/provider_http.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <stdexcept>

namespace lirn {

namespace {

// An error body is quoted in the message only up to this many bytes.
constexpr size_t kMaxDetailBytes = 300;

std::string without_prefix(const std::string& message, const std::string& prefix) {
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

bool contains_ignoring_case(const std::string& text, const std::string& lower_needle) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find(lower_needle) != std::string::npos;
}

// One line of printable text, shortened: what an error body may add to a message.
std::string printable_excerpt(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= kMaxDetailBytes) {
            out += "...";
            break;
        }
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
    try {
        LirnValue answer = json_read_strict(body);
        const LirnValue* error = answer.find("error");
        if (error && error->is_string()) return printable_excerpt(redact(error->s, secret));
        const LirnValue* message = error ? error->find("message") : nullptr;
        if (message && message->is_string()) return printable_excerpt(redact(message->s, secret));
        message = answer.find("message");
        if (message && message->is_string()) return printable_excerpt(redact(message->s, secret));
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

[[noreturn]] void transport_failure(const std::string& url, const std::string& message, const HttpOptions& options,
                                    const std::string& secret) {
    std::string detail = redact(without_prefix(message, "HttpError: "), secret);
    if (detail == "TimeoutError: HTTP request deadline exceeded") {
        throw std::runtime_error("no answer from " + url + " within " + number_to_string(options.timeout) + " s");
    }
    // libcurl words a refused connection either way, depending on its version.
    if (contains_ignoring_case(detail, "connection refused") || contains_ignoring_case(detail, "couldn't connect")) throw std::runtime_error("connection refused: " + url);
    if (detail == "response body limit exceeded") {
        throw std::runtime_error("answer from " + url + " is larger than the limit of " + std::to_string(options.max_body_bytes) +
                                 " bytes");
    }
    throw std::runtime_error("request to " + url + " failed: " + detail);
}

}  // namespace

std::string join_url(const std::string& base, const std::string& path) {
    // The path goes before the query; a fragment is never sent, so it is dropped.
    size_t suffix = base.find_first_of("?#");
    std::string query;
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

std::string redact(const std::string& text, const std::string& secret) {
    constexpr size_t kShortestRun = 8;
    if (secret.empty()) return text;
    const std::string head = secret.substr(0, std::min(kShortestRun, secret.size()));
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, from)) {
        size_t length = head.size();
        while (length < secret.size() && at + length < text.size() && text[at + length] == secret[length]) ++length;
        out.append(text, from, at - from);
        out += "[redacted]";
        from = at + length;
    }
    out.append(text, from, std::string::npos);
    return out;
}

LirnValue messages_value(const LLMRequest& request) {
    LirnValue list = LirnValue::make_list();
    for (const ConversationTurn& turn : request.messages) {
        list.items.push_back(LirnValue::make_dict(
            {{"role", LirnValue::make_string(turn.role)}, {"content", LirnValue::make_string(turn.content)}}));
    }
    return list;
}

void malformed_answer(const std::string& url, const std::string& what) {
    throw std::runtime_error("malformed answer from " + url_for_display(url) + ": " + what);
}

LirnValue post_json(const std::string& url, const std::string& body, const HttpOptions& options,
                    const LLMRequest& request, const std::string& secret) {
    ExecutionControl unbounded;
    const ExecutionControl& control = request.control ? *request.control : unbounded;
    HttpResponse response;
    try {
        response = http_request(HttpMethod::Post, url, body, options, control);
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        transport_failure(url_for_display(url), error.what(), options, secret);
    }
    if (response.status < 200 || response.status > 299) {
        std::string detail = error_detail(response.body, secret);
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " from " + url_for_display(url) +
                                 (detail.empty() ? "" : ": " + detail));
    }
    LirnValue answer;
    try {
        answer = json_read_strict(response.body);
    } catch (const std::runtime_error& error) {
        malformed_answer(url, redact(without_prefix(error.what(), "HttpError: "), secret));
    }
    if (!answer.is_dict()) malformed_answer(url, "not a JSON object");
    return answer;
}

int32_t count_field(const LirnValue& answer, const std::string& key) {
    const LirnValue* field = answer.find(key);
    return field && field->is_number() ? saturating_cast<int32_t>(field->number) : 0;
}

bool is_loopback_url(const std::string& url) {
    auto [start, end] = authority_span(url);
    if (start == std::string::npos) return false;
    std::string authority = url.substr(start, end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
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
