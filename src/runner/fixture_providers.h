// Scripted provider adapters for the self-check scenarios and tests: a failing, a parallel and a recording one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/provider_adapter.h"

namespace lirn {

// Fails its first call with "fixture disconnected" and answers "recovered" afterwards.
// In slow mode every call first sleeps 10 seconds through the request's control, so a
// caller's budget or cancellation is what ends it.
class FailingProvider : public IProviderAdapter {
public:
    std::string provider_name() const override { return "ollama"; }
    LLMResponse complete(const LLMRequest& request) override;
    bool is_available() const override { return true; }

    int32_t calls = 0;  // the runtime's provider lock admits one caller at a time
    bool slow = false;
};

// Echoes the last user message and counts how many calls are inside complete() at once.
class ParallelProvider : public IProviderAdapter {
public:
    std::string provider_name() const override { return "ollama"; }
    LLMResponse complete(const LLMRequest& request) override;
    bool is_available() const override { return true; }
    bool supports_concurrent_requests() const override { return concurrent; }

    std::atomic<int32_t> active{0};
    std::atomic<int32_t> peak{0};
    std::atomic<int32_t> started{0};
    bool concurrent = false;
    // Each call waits (up to 2 seconds) until a second call has started.
    bool require_overlap = false;
    // The prompt "FAIL" fails at once; any other call sleeps 10 seconds.
    bool slow_mode = false;
};

// Keeps a copy of every request and answers with scripted replies, then "reply-<n>".
class RecordingProvider : public IProviderAdapter {
public:
    RecordingProvider() = default;
    explicit RecordingProvider(std::vector<std::string> scripted) : replies(std::move(scripted)) {}

    std::string provider_name() const override { return "ollama"; }
    LLMResponse complete(const LLMRequest& request) override;
    bool is_available() const override { return true; }

    // Content of the first "user" message of request n; throws std::out_of_range past the end.
    std::string user(size_t n) const;

    std::vector<LLMRequest> requests;
    std::vector<std::string> replies;
};

}  // namespace lirn
