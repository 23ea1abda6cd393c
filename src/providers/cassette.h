// Record and replay of model exchanges: a JSON-lines cassette keyed by a hash of each request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/http.h"
#include "core/provider_adapter.h"
#include "core/value.h"

namespace lirn {

// What identifies a request: provider, model, messages and settings, never its control.
LirnValue canonical_request(const LLMRequest& request);
// Lower-case SHA-256 of the canonical request's compact JSON text.
std::string request_hash(const LLMRequest& request);

// Appends one line per exchange to a cassette file. Each line is written whole under an
// advisory lock of the file, so parallel branches and other processes recording into the
// same cassette never interleave; the wait for the lock honours the request's control.
class CassetteWriter {
public:
    // Opens `path` for appending; throws std::runtime_error when it cannot.
    explicit CassetteWriter(const std::string& path);
    ~CassetteWriter();
    CassetteWriter(const CassetteWriter&) = delete;
    CassetteWriter& operator=(const CassetteWriter&) = delete;

    void record_answer(const LLMRequest& request, const LLMResponse& response);
    void record_error(const LLMRequest& request, const std::string& message);
    // One HTTP exchange (its canonical form, see http_exchange_value) and its outcome:
    // `response`, or the failure `message` when `response` is null.
    void record_http(const LirnValue& exchange, const HttpResponse* response, const std::string& message,
                     const ExecutionControl& control);

private:
    void append(const LLMRequest& request, const std::string& key, LirnValue outcome);
    void write_locked(std::string line, const ExecutionControl& control);

    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
};

// One recorded outcome: an answer, or the message of a call that failed.
struct CassetteEntry {
    std::string provider;
    LLMResponse response;
    bool failed = false;
    std::string error;
};

// One recorded HTTP outcome: a response, or the message of an exchange that failed.
struct HttpCassetteEntry {
    HttpResponse response;
    bool failed = false;
    std::string error;
};

// What identifies an HTTP exchange in a cassette: its kind, method, body and, except for an
// embedding request, its URL. No header is part of it, so a key sent in one never reaches the file.
LirnValue http_exchange_value(const std::string& kind, HttpMethod method, const std::string& url,
                              const std::string& body);

// A loaded cassette. Answers to the same request are given in recorded order; the last one
// repeats once they are used up, so the order of unrelated requests never matters.
class Cassette {
public:
    // Reads `path`; throws std::runtime_error naming the file and line of a bad entry. A last
    // line cut short (a recorder killed while writing it) is skipped with a warning.
    static std::shared_ptr<Cassette> load(const std::string& path);

    // What loading skipped, one message per skipped line.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // The next entry for `request`. When there is none, throws a message naming the asking
    // agent and task, the provider and model, and the fields in which the nearest recorded
    // request differs.
    CassetteEntry take(const LLMRequest& request);
    // The next outcome for the HTTP exchange; throws a message naming it when there is none.
    HttpCassetteEntry take_http(const LirnValue& exchange);
    // The provider names the cassette holds answers for.
    std::vector<std::string> providers() const;

private:
    std::string miss_message(const LLMRequest& request, const LirnValue& wanted, const std::string& hash) const;

    struct Recorded {
        LirnValue request;  // the canonical request, to explain a miss
        std::vector<CassetteEntry> entries;
        size_t next = 0;
    };
    struct RecordedHttp {
        std::vector<HttpCassetteEntry> entries;
        size_t next = 0;
    };
    std::map<std::string, Recorded> recorded_;
    std::map<std::string, RecordedHttp> recorded_http_;
    std::vector<std::string> warnings_;
    std::mutex mutex_;
};

// Passes each call to `inner` and records its answer or failure; interruptions are not recorded.
class RecordingProvider : public IProviderAdapter {
public:
    RecordingProvider(ProviderPtr inner, std::shared_ptr<CassetteWriter> writer)
        : inner_(std::move(inner)), writer_(std::move(writer)) {}
    std::string provider_name() const override { return inner_->provider_name(); }
    LLMResponse complete(const LLMRequest& request) override;
    bool is_available() const override { return inner_->is_available(); }
    bool supports_concurrent_requests() const override { return inner_->supports_concurrent_requests(); }
    int64_t retries() const override { return inner_->retries(); }

private:
    ProviderPtr inner_;
    std::shared_ptr<CassetteWriter> writer_;
};

// Answers each call from a cassette, without any network.
class ReplayProvider : public IProviderAdapter {
public:
    ReplayProvider(std::string name, std::shared_ptr<Cassette> cassette)
        : name_(std::move(name)), cassette_(std::move(cassette)) {}
    std::string provider_name() const override { return name_; }
    LLMResponse complete(const LLMRequest& request) override;
    bool is_available() const override { return true; }
    bool supports_concurrent_requests() const override { return true; }

private:
    std::string name_;
    std::shared_ptr<Cassette> cassette_;
};

// Performs each HTTP exchange and records its outcome; interruptions are not recorded.
class RecordingHttpTap : public HttpTap {
public:
    explicit RecordingHttpTap(std::shared_ptr<CassetteWriter> writer) : writer_(std::move(writer)) {}
    HttpResponse exchange(const std::string& kind, HttpMethod method, const std::string& url, const std::string& body,
                          const std::function<HttpResponse()>& perform, const ExecutionControl& control) override;

private:
    std::shared_ptr<CassetteWriter> writer_;
};

// Answers each HTTP exchange from a cassette, without any network.
class ReplayHttpTap : public HttpTap {
public:
    explicit ReplayHttpTap(std::shared_ptr<Cassette> cassette) : cassette_(std::move(cassette)) {}
    HttpResponse exchange(const std::string& kind, HttpMethod method, const std::string& url, const std::string& body,
                          const std::function<HttpResponse()>& perform, const ExecutionControl& control) override;

private:
    std::shared_ptr<Cassette> cassette_;
};

}  // namespace lirn
