// The model adapters' HTTP exchange: posting a JSON body and turning every failure into a readable message.
#include "providers/provider_http.h"

#include <cmath>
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
std::string error_detail(const std::string& body) {
    try {
        LirnValue answer = json_read_strict(body);
        const LirnValue* error = answer.find("error");
        if (error && error->is_string()) return printable_excerpt(error->s);
        const LirnValue* message = error ? error->find("message") : nullptr;
        if (message && message->is_string()) return printable_excerpt(message->s);
        message = answer.find("message");
        if (message && message->is_string()) return printable_excerpt(message->s);
    } catch (const std::runtime_error&) {
        // not JSON: fall back to the text itself
    }
    return printable_excerpt(body);
}

[[noreturn]] void transport_failure(const std::string& url, const std::string& message, const HttpOptions& options) {
    std::string detail = without_prefix(message, "HttpError: ");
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
    size_t end = base.find_last_not_of('/');
    std::string trimmed = end == std::string::npos ? "" : base.substr(0, end + 1);
    return trimmed + "/" + without_prefix(path, "/");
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
    throw std::runtime_error("malformed answer from " + url + ": " + what);
}

LirnValue post_json(const std::string& url, const std::string& body, const HttpOptions& options,
                    const LLMRequest& request) {
    ExecutionControl unbounded;
    const ExecutionControl& control = request.control ? *request.control : unbounded;
    HttpResponse response;
    try {
        response = http_request(HttpMethod::Post, url, body, options, control);
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        transport_failure(url, error.what(), options);
    }
    if (response.status < 200 || response.status > 299) {
        std::string detail = error_detail(response.body);
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " from " + url +
                                 (detail.empty() ? "" : ": " + detail));
    }
    LirnValue answer;
    try {
        answer = json_read_strict(response.body);
    } catch (const std::runtime_error& error) {
        malformed_answer(url, without_prefix(error.what(), "HttpError: "));
    }
    if (!answer.is_dict()) malformed_answer(url, "not a JSON object");
    return answer;
}

int32_t count_field(const LirnValue& answer, const std::string& key) {
    const LirnValue* field = answer.find(key);
    return field && field->is_number() ? saturating_cast<int32_t>(field->number) : 0;
}

bool is_loopback_url(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
