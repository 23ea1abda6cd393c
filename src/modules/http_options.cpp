// HTTP module options: the script's options dictionary checked entry by entry into HttpOptions.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "modules/http.h"

namespace lirn {

// Turns the script's options dictionary into HttpOptions, starting from the defaults and
// overwriting one field per entry. Each entry goes through a checker for its kind: positive
// number, whole number, text, boolean or header dictionary. Request headers pass through
// add_request_header, which can also be called directly. The first entry that fails a check
// throws, so a caller gets a complete set of options or none.
void http_fail(const std::string& message) { throw std::runtime_error("HttpError: " + message); }

namespace {

// A finite Number in (0, max]; the value itself when it passes.
double number(const LirnValue& value, const std::string& key, double max) {
    // Zero is refused along with negative, infinite and NaN values, so an option such as
    // max_redirects starts at 1.
    if (!value.is_number() || !std::isfinite(value.number()) || value.number() <= 0 || value.number() > max) {
        http_fail("invalid option " + key);
    }
    return value.number();
}

double integral(const LirnValue& value, const std::string& key, double max) {
    double n = number(value, key, max);
    // Refuses values such as 1.5. The limits passed in are small enough for a double to hold every
    // whole number up to them exactly, so the casts in http_options lose nothing.
    if (std::floor(n) != n) http_fail("option must be an integer: " + key);
    return n;
}

std::string text_option(const LirnValue& value, const std::string& key) {
    // A NUL byte is refused because code that takes the text as a C string would stop there. An
    // empty text passes, which the proxy option relies on.
    if (!value.is_string() || value.s().find('\0') != std::string::npos) http_fail("invalid option " + key);
    return value.s();
}

bool is_token_byte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating NUL of its list, so a zero byte has to be ruled out
    // first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Changes only A to Z, whatever the locale, and leaves other bytes alone.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

void add_request_header(HttpOptions& options, const std::string& name, const std::string& value) {
    if (name.empty()) http_fail("header names and values must be strings");
    for (unsigned char c : name) {
        if (!is_token_byte(c)) http_fail("invalid header name");
    }
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it. CR and LF are refused because they would end the header line and
    // let the value start another.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) http_fail("invalid header value");
    std::string lower = lower_ascii(name);
    // Compared after lower-casing, so "Host" and "HOST" are refused too.
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding") {
        http_fail("request framing headers are managed by HTTP");
    }
    // Script keys that differ only in case meet here: "Accept" and "accept" are two dictionary
    // entries but one header. Nothing is stored until all checks have passed.
    if (options.headers.count(lower)) http_fail("duplicate request header name");
    options.headers.emplace(std::move(lower), value);
}

HttpOptions http_options(const LirnValue* value) {
    HttpOptions options;
    if (!value) return options;
    if (!value->is_dict()) http_fail("options must be a dictionary");
    for (const auto& [key, entry] : value->entries()) {
        if (key == "timeout") {
            options.timeout = number(entry, key, HttpOptions::kMaxSeconds);
        } else if (key == "connect_timeout") {
            options.connect_timeout = number(entry, key, HttpOptions::kMaxSeconds);
        } else if (key == "max_redirects") {
            options.max_redirects = saturating_cast<int32_t>(integral(entry, key, HttpOptions::kMaxRedirectLimit));
        } else if (key == "max_body_bytes") {
            options.max_body_bytes = saturating_cast<uint64_t>(integral(entry, key, HttpOptions::kMaxBodyLimit));
        } else if (key == "max_header_bytes") {
            options.max_header_bytes = saturating_cast<uint64_t>(integral(entry, key, HttpOptions::kMaxHeaderLimit));
        } else if (key == "follow_redirects") {
            if (!entry.is_bool()) http_fail("follow_redirects must be bool");
            options.follow_redirects = entry.b();
        } else if (key == "ca_file") {
            options.ca_file = text_option(entry, key);
        } else if (key == "proxy") {
            options.proxy = text_option(entry, key);
            // Records that the option was present, since an empty proxy text alone looks the same
            // as the default.
            options.proxy_given = true;
        } else if (key == "headers") {
            if (!entry.is_dict()) http_fail("headers must be a dictionary");
            for (const auto& [name, header] : entry.entries()) {
                if (!header.is_string()) http_fail("header names and values must be strings");
                add_request_header(options, name, header.s());
            }
        } else {
            // A misspelt option name raises an error rather than leaving the default silently in
            // force.
            http_fail("unknown option " + key);
        }
    }
    return options;
}

}  // namespace lirn
