// Model-call span attributes.
#include "trace/model_span.h"

namespace lirn {

void describe_model_call(SpanScope& span, const std::string& provider, const std::string& model,
                         const std::string& agent) {
    if (!span.active()) return;
    span.set("gen_ai.operation.name", std::string("chat"));
    span.set("gen_ai.system", provider);
    span.set("gen_ai.request.model", model);
    span.set("gen_ai.agent.name", agent);
}

void describe_model_reply(SpanScope& span, const LLMRequest& request, const LLMResponse& response) {
    if (!span.active()) return;
    span.set("gen_ai.request.temperature", request.temperature);
    span.set("gen_ai.request.max_tokens", static_cast<int64_t>(request.max_tokens));
    span.set("lirn.usage.tokens", static_cast<int64_t>(response.tokens));
    span.set("lirn.latency_ms", response.latency_ms);
    if (!response.finish_reason.empty()) span.set("gen_ai.response.finish_reasons", response.finish_reason);
    if (!span.record_content()) return;
    std::string prompt;
    for (const ConversationTurn& turn : request.messages) prompt += turn.role + ": " + turn.content + "\n";
    span.set("gen_ai.prompt", prompt);
    span.set("gen_ai.completion", response.text);
}

}  // namespace lirn
