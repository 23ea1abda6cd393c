// OpenAI-compatible adapter: chat completions with a bearer key that stays in the header.
#include "providers/openai_adapter.h"

#include <cmath>
#include <stdexcept>

#include "modules/json.h"

namespace lirn {

std::string openai_chat_body(const LLMRequest& request) {
    LirnValue body = LirnValue::make_dict({
        {"model", LirnValue::make_string(request.model)},
        {"messages", messages_value(request)},
        {"max_tokens", LirnValue::make_number(request.max_tokens)},
    });
    if (std::isfinite(request.temperature)) body.entries["temperature"] = LirnValue::make_number(request.temperature);
    return json_stringify(body);
}

LLMResponse openai_response(const LirnValue& answer, const std::string& url, double elapsed_ms) {
    const LirnValue* choices = answer.find("choices");
    if (!choices || !choices->is_list() || choices->items.empty()) malformed_answer(url, "no choices");
    const LirnValue& first = choices->items[0];
    const LirnValue* message = first.find("message");
    const LirnValue* content = message ? message->find("content") : nullptr;
    if (!content || !content->is_string()) malformed_answer(url, "no message content in the first choice");
    LLMResponse response;
    response.text = content->s;
    response.aux_count = saturating_cast<int32_t>(static_cast<double>(choices->items.size()));
    const LirnValue* usage = answer.find("usage");
    if (usage && usage->is_dict()) {
        response.tokens = count_field(*usage, "total_tokens");
        if (response.tokens == 0) {
            double sum = static_cast<double>(count_field(*usage, "prompt_tokens")) + count_field(*usage, "completion_tokens");
            response.tokens = saturating_cast<int32_t>(sum);
        }
    }
    response.latency_ms = elapsed_ms;
    const LirnValue* reason = first.find("finish_reason");
    if (reason && reason->is_string()) response.finish_reason = reason->s;
    return response;
}

LLMResponse OpenAIAdapter::complete(const LLMRequest& request) {
    try {
        LLMResponse response = exchange(request);
        response.text = redact(response.text, settings_.api_key);
        response.finish_reason = redact(response.finish_reason, settings_.api_key);
        return response;
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::exception& error) {
        // A server may quote the Authorization header back in an error body.
        throw std::runtime_error(redact(error.what(), settings_.api_key));
    }
}

LLMResponse OpenAIAdapter::exchange(const LLMRequest& request) {
    if (request.control) request.control->check();
    std::string url = join_url(settings_.base_url, "chat/completions");
    HttpOptions options;
    options.timeout = settings_.timeout;
    add_request_header(options, "Content-Type", "application/json");
    add_request_header(options, "Accept", "application/json");
    if (!settings_.api_key.empty()) {
        // Plain HTTP would hand the key to everyone on the path; only loopback is exempt.
        if (url.compare(0, 8, "https://") != 0 && !is_loopback_url(url)) {
            throw std::runtime_error("refusing to send the key from " + settings_.key_env + " over plain HTTP to " +
                                     url_for_display(url) +
                                     "; use https");
        }
        try {
            add_request_header(options, "Authorization", "Bearer " + settings_.api_key);
        } catch (const std::runtime_error&) {
            throw std::runtime_error("the key in " + settings_.key_env + " is not a valid header value");
        }
    }
    int64_t start = ExecutionControl::now_ns();
    LirnValue answer = post_json(url, openai_chat_body(request), options, request, settings_.api_key);
    double elapsed_ms = static_cast<double>(ExecutionControl::now_ns() - start) / 1e6;
    return openai_response(answer, url, elapsed_ms);
}

}  // namespace lirn
