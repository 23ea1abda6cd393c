// HTTP transfer core: one request through libcurl's multi interface, polled so budgets can stop it.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include "interop/regular_file.h"
#include "modules/http.h"

namespace lirn {

namespace {

// Longest wait inside libcurl between two budget checks.
constexpr int kPollSliceMs = 20;

const char* const kBudgetLabel = "HTTP request";

// Process-wide libcurl setup, done once under the static-initialisation guard.
class CurlGlobal {
public:
    CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
    ~CurlGlobal() {
        if (ok_) curl_global_cleanup();
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

void initialize() {
    static CurlGlobal instance;
    if (!instance.ok()) http_fail("curl initialization failed");
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim(const std::string& text) {
    const char* blanks = "\t\n\r ";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A parsed and checked URL: http or https, a host, no credentials.
class Url {
public:
    explicit Url(const std::string& text) : handle_(curl_url()) {
        if (!handle_) http_fail("invalid URL");
        if (text.find('\0') != std::string::npos || curl_url_set(handle_.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
            http_fail("invalid URL");
        }
        std::string scheme = lower_ascii(part(CURLUPART_SCHEME, 0));
        if (scheme != "http" && scheme != "https") http_fail("only HTTP and HTTPS URLs are supported");
        if (part(CURLUPART_HOST, 0).empty() || !part(CURLUPART_USER, 0).empty() ||
            !part(CURLUPART_PASSWORD, 0).empty()) {
            http_fail("URL must have a host and no embedded credentials");
        }
    }

    // One component as text; empty when the URL has none.
    std::string part(CURLUPart which, unsigned flags) const {
        char* raw = nullptr;
        if (curl_url_get(handle_.get(), which, &raw, flags) != CURLUE_OK || !raw) return "";
        std::string text(raw);
        curl_free(raw);
        return text;
    }

    std::string origin() const {
        return lower_ascii(part(CURLUPART_SCHEME, 0)) + "://" + lower_ascii(part(CURLUPART_HOST, 0)) + ":" +
               part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }

private:
    struct Release {
        void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
    };
    std::unique_ptr<CURLU, Release> handle_;
};

// `location` resolved against `base` by libcurl's parser, as a full URL text.
std::string resolve_redirect(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
    char* raw = nullptr;
    if (!handle || location.find('\0') != std::string::npos ||
        curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw) {
        http_fail("invalid redirect URL");
    }
    std::string text(raw);
    curl_free(raw);
    return text;
}

// Receiving state of one call, shared by the write and header callbacks. The byte counts
// span every redirect hop, so the limits bound the call as a whole.
struct Transfer {
    explicit Transfer(const HttpOptions& limits) : options(&limits) {}

    const HttpOptions* options;
    std::string body;
    std::map<std::string, std::vector<std::string>> headers;
    uint64_t body_bytes = 0;
    uint64_t header_bytes = 0;
    std::exception_ptr failure;
    long status = 0;  // of the response being received, from its status line
    bool head_told = false;
    bool ended_early = false;  // the on_body reader ended the transfer: a success

    // The callbacks never let an exception reach libcurl: the failure is kept for the
    // caller and 0 is returned, which aborts the transfer.
    static size_t write(char* data, size_t size, size_t count, void* user) {
        Transfer& self = *static_cast<Transfer*>(user);
        try {
            size_t n = 0;
            if (__builtin_mul_overflow(size, count, &n)) http_fail("body size overflow");
            if (n > self.options->max_body_bytes - self.body_bytes) http_fail("response body limit exceeded");
            self.body_bytes += n;
            const bool streamed = self.options->on_body && self.status >= 200 && self.status <= 299;
            if (!streamed || self.options->keep_streamed_body) self.body.append(data, n);
            if (streamed) {
                if (self.options->on_head && !self.head_told) self.options->on_head(self.status, self.headers);
                self.head_told = true;
                self.options->on_body(std::string(data, n));
            }
            return n;
        } catch (const HttpStreamEnd&) {
            self.ended_early = true;
            return 0;
        } catch (...) {
            self.failure = std::current_exception();
            return 0;
        }
    }

    static size_t header(char* data, size_t size, size_t count, void* user) {
        Transfer& self = *static_cast<Transfer*>(user);
        try {
            size_t n = 0;
            if (__builtin_mul_overflow(size, count, &n)) http_fail("header size overflow");
            if (n > self.options->max_header_bytes - self.header_bytes) http_fail("response header limit exceeded");
            self.header_bytes += n;
            self.take_header_line(std::string(data, n));
            return n;
        } catch (...) {
            self.failure = std::current_exception();
            return 0;
        }
    }

    void take_header_line(const std::string& line) {
        // A status line starts a new response (an interim or proxy answer before the real one).
        if (line.compare(0, 5, "HTTP/") == 0) {
            headers.clear();
            size_t code = line.find(' ');
            status = code == std::string::npos ? 0 : std::strtol(line.c_str() + code + 1, nullptr, 10);
            return;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) return;
        headers[lower_ascii(trim(line.substr(0, colon)))].push_back(trim(line.substr(colon + 1)));
    }
};

// The multi handle a thread's requests go through. libcurl keeps finished connections in
// it, so consecutive requests to one service reuse a connection while the service keeps it
// open. A request made while another is running on the same thread (from a body callback)
// gets a private handle.
class ThreadMulti {
public:
    ThreadMulti() : multi_(curl_multi_init()) {
        if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
    }
    ~ThreadMulti() {
        if (multi_) curl_multi_cleanup(multi_);
    }
    ThreadMulti(const ThreadMulti&) = delete;
    ThreadMulti& operator=(const ThreadMulti&) = delete;
    CURLM* handle() const { return multi_; }
    bool busy = false;

private:
    static constexpr long kKeptConnections = 8;
    CURLM* multi_;
};

ThreadMulti& thread_multi() {
    thread_local ThreadMulti multi;
    return multi;
}

// The handles of one attempt, released on every way out.
struct Attempt {
    Attempt() {
        ThreadMulti& shared = thread_multi();
        if (!shared.busy && shared.handle()) {
            shared.busy = true;
            borrowed = &shared;
            multi = shared.handle();
        } else {
            multi = curl_multi_init();
        }
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (borrowed) {
            borrowed->busy = false;
        } else if (multi) {
            curl_multi_cleanup(multi);
        }
        if (header_list) curl_slist_free_all(header_list);
    }

    CURL* easy = curl_easy_init();
    CURLM* multi = nullptr;
    ThreadMulti* borrowed = nullptr;
    curl_slist* header_list = nullptr;
    bool added = false;
    char error[CURL_ERROR_SIZE] = {};
};

// Kept connections must not leak into the processes shell and python blocks start.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) http_fail("curl option setup failed");
}

struct Call {
    HttpMethod method;
    std::string url;
    std::string body;
    std::string ca_bundle;  // the ca_file option's content, read once for every hop
    int redirects = 0;
};

// Largest certificate bundle the ca_file option may name; a system bundle is a few hundred KiB.
constexpr size_t kMaxCaBundleBytes = size_t{16} << 20;

// Read here rather than by the TLS library, which would open a FIFO and wait on it forever.
std::string read_ca_bundle(const std::string& path) {
    std::string bundle;
    FileFault fault = read_regular_file(path, kMaxCaBundleBytes, bundle);
    if (fault != FileFault::None) http_fail(std::string("cannot read ca_file: ") + describe(fault));
    return bundle;
}

void configure(Attempt& attempt, const Call& call, const HttpOptions& options, Transfer& transfer) {
    CURL* easy = attempt.easy;
    set_option(easy, CURLOPT_ERRORBUFFER, attempt.error);
    set_option(easy, CURLOPT_URL, call.url.c_str());
    set_option(easy, CURLOPT_NOSIGNAL, 1L);
    set_option(easy, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
    double connect_ms = std::min(options.connect_timeout, options.timeout) * 1000;
    set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, saturating_cast<long>(connect_ms)));
    set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set_option(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set_option(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(easy, CURLOPT_USERAGENT, "Lirn-Core");
    set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!options.ca_file.empty()) {
        curl_blob bundle{const_cast<char*>(call.ca_bundle.data()), call.ca_bundle.size(), CURL_BLOB_NOCOPY};
        set_option(easy, CURLOPT_CAINFO_BLOB, &bundle);
    }
    if (options.proxy_given) set_option(easy, CURLOPT_PROXY, options.proxy.c_str());
    set_option(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set_option(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
    set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
}

void set_request(Attempt& attempt, HttpMethod method, const std::string& body, const HttpOptions& options) {
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(attempt.header_list, line.c_str());
        if (!grown) http_fail("cannot allocate request headers");
        attempt.header_list = grown;
    };
    for (const auto& [name, value] : options.headers) append(name + ": " + value);
    // Keeps libcurl from sending "Expect: 100-continue" and waiting for the interim answer.
    append("Expect:");
    // A body sent as it is gets no content type, not libcurl's form-encoding default.
    if (method == HttpMethod::Post && !options.headers.count("content-type")) append("Content-Type:");
    set_option(attempt.easy, CURLOPT_HTTPHEADER, attempt.header_list);
    if (method == HttpMethod::Delete) set_option(attempt.easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    if (method == HttpMethod::Post) {
        set_option(attempt.easy, CURLOPT_POST, 1L);
        set_option(attempt.easy, CURLOPT_POSTFIELDS, body.c_str());
        set_option(attempt.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
}

// The result of the attempt's transfer, from the multi handle's messages.
CURLcode completion_of(Attempt& attempt) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(attempt.multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == attempt.easy) return message->data.result;
    }
    http_fail("missing transfer completion");
}

// Drives the transfer to its end, checking the budget at least every kPollSliceMs.
void run(Attempt& attempt, Transfer& transfer, const ExecutionControl& budget) {
    for (;;) {
        budget.check();
        int running = 0;
        if (curl_multi_perform(attempt.multi, &running) != CURLM_OK) http_fail("HTTP transfer failed");
        if (running == 0) break;
        if (curl_multi_poll(attempt.multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
            http_fail("HTTP poll failed");
        }
    }
    budget.check();
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    CURLcode code = completion_of(attempt);
    if (code == CURLE_WRITE_ERROR && transfer.ended_early) return;
    if (code != CURLE_OK) http_fail(attempt.error[0] ? attempt.error : curl_easy_strerror(code));
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One attempt; true when it ended in a redirect that was followed (the call is updated for the next hop).
bool attempt_once(Call& call, const std::string& first_origin, const HttpOptions& options, Transfer& transfer,
                  const ExecutionControl& budget, HttpResponse& response) {
    budget.check();
    transfer.body.clear();
    transfer.headers.clear();
    transfer.failure = nullptr;
    transfer.head_told = false;
    Attempt attempt;
    if (!attempt.easy || !attempt.multi) http_fail("cannot allocate HTTP transfer");
    configure(attempt, call, options, transfer);
    set_request(attempt, call.method, call.body, options);
    if (curl_multi_add_handle(attempt.multi, attempt.easy) != CURLM_OK) http_fail("cannot schedule HTTP transfer");
    attempt.added = true;
    run(attempt, transfer, budget);

    long status = 0;
    if (curl_easy_getinfo(attempt.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    auto location = transfer.headers.find("location");
    if (!is_redirect(status) || !options.follow_redirects || location == transfer.headers.end() ||
        location->second.empty()) {
        response.status = status;
        response.url = call.url;
        response.body = std::move(transfer.body);
        response.headers = std::move(transfer.headers);
        return false;
    }
    if (call.redirects >= options.max_redirects) http_fail("redirect limit exceeded");
    std::string target = resolve_redirect(call.url, location->second.back());
    if (Url(target).origin() != first_origin) http_fail("cross-origin redirects are not supported");
    call.url = std::move(target);
    if (status == 303 || ((status == 301 || status == 302) && call.method == HttpMethod::Post)) {
        call.method = HttpMethod::Get;
        call.body.clear();
    }
    ++call.redirects;
    return true;
}

}  // namespace

HttpResponse http_request(HttpMethod method, const std::string& url, std::string body, const HttpOptions& options,
                          const ExecutionControl& control) {
    initialize();
    std::string first_origin = Url(url).origin();
    if (body.size() > kMaxRequestBodyBytes) http_fail("request body limit exceeded");
    ExecutionControl budget = control.child(options.timeout, kBudgetLabel);
    Call call{method, url, std::move(body), options.ca_file.empty() ? "" : read_ca_bundle(options.ca_file)};
    Transfer transfer(options);
    HttpResponse response;
    try {
        while (attempt_once(call, first_origin, options, transfer, budget, response)) {
        }
    } catch (const ExecutionInterrupted& interruption) {
        // Only the request's own deadline is the request's business; the caller's
        // deadline, cancellation and sibling failures propagate as they are.
        control.check();
        throw std::runtime_error(interruption.what());
    }
    return response;
}

HttpResponse tapped_request(HttpTap* tap, const std::string& kind, HttpMethod method, const std::string& url,
                            std::string body, const HttpOptions& options, const ExecutionControl& control) {
    if (!tap) return http_request(method, url, std::move(body), options, control);
    return tap->exchange(kind, method, url, body, [&] { return http_request(method, url, body, options, control); },
                         control);
}

}  // namespace lirn
