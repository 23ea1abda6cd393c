// Scripted provider adapters: deterministic stand-ins for language-model services.
#include "runner/fixture_providers.h"

#include <chrono>
#include <stdexcept>

namespace lirn {

namespace {

// Sleeps through the caller's control so that its deadline or cancellation interrupts the wait.
void sleep_through(const LLMRequest& request, double seconds) {
    // A request may come without a control; a temporary one then does the waiting.
    if (request.control) {
        request.control->sleep(seconds);
    } else {
        ExecutionControl().sleep(seconds);
    }
}

// Fixed counts and zero latency keep results the same from run to run.
LLMResponse answer(std::string text) {
    LLMResponse response;
    response.text = std::move(text);
    response.aux_count = 1;
    response.tokens = 1;
    response.latency_ms = 0;
    response.finish_reason = "stop";
    return response;
}

// Searches from the newest turn backwards, so earlier user turns in a conversation are ignored; no
// user turn gives an empty text.
std::string last_user_message(const LLMRequest& request) {
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
        if (it->role == "user") return it->content;
    }
    return "";
}

}  // namespace

LLMResponse FailingProvider::complete(const LLMRequest& request) {
    // Counted before the wait, so a call interrupted while sleeping still uses up the one failing
    // turn.
    ++calls;
    if (slow) sleep_through(request, 10);
    if (calls == 1) throw std::runtime_error("fixture disconnected");
    return answer("recovered");
}

LLMResponse ParallelProvider::complete(const LLMRequest& request) {
    int32_t now = active.fetch_add(1) + 1;
    // Lowers `active` on every way out, including the exceptions thrown below.
    struct Leave {
        std::atomic<int32_t>& active;
        ~Leave() { active.fetch_sub(1); }
    } leave{active};
    int32_t highest = peak.load();
    // A failed exchange reloads `highest`, so the loop ends once this call's count is stored or
    // another thread has recorded one at least as high.
    while (now > highest && !peak.compare_exchange_weak(highest, now)) {
    }
    started.fetch_add(1);

    std::string prompt = last_user_message(request);
    if (slow_mode) {
        if (prompt == "FAIL") throw std::runtime_error("parallel fixture failure");
        sleep_through(request, 10);
    }
    if (require_overlap) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // `started` is not lowered when a call leaves, so a first call waits until a second has
        // begun, for up to two seconds.
        while (started.load() <= 1) {
            if (std::chrono::steady_clock::now() >= give_up) throw std::runtime_error("branches did not overlap");
            sleep_through(request, 0.001);
        }
    }
    sleep_through(request, 0.005);
    return answer(prompt);
}

LLMResponse RecordingProvider::complete(const LLMRequest& request) {
    requests.push_back(request);
    size_t n = requests.size();
    LLMResponse response;
    // With two scripted replies, the third call gets "reply-3".
    response.text = n <= replies.size() ? replies[n - 1] : "reply-" + std::to_string(n);
    return response;
}

// `n` counts from 0, and at() throws std::out_of_range beyond the recorded requests. Returns the
// first user turn, unlike last_user_message.
std::string RecordingProvider::user(size_t n) const {
    for (const ConversationTurn& turn : requests.at(n).messages) {
        if (turn.role == "user") return turn.content;
    }
    return "<no user message>";
}

}  // namespace lirn
