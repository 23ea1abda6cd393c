// Model-call span attributes and the spans of a call's tries.
#include "trace/model_span.h"

#include <algorithm>
#include <cmath>

namespace lirn {

// Fills in a model call's span before the request and after the reply, and adds a finished span
// per try. The two describe functions write to a scope the caller still holds open, whose
// destructor ends it and hands it to the tracer. record_attempt builds its span by hand and
// finishes it at once, so a try reaches the trace ahead of its parent. Without a tracer all three
// do nothing.
void describe_model_call(SpanScope& span, const std::string& provider, const std::string& model,
                         const std::string& agent, const std::string& task) {
    if (!span.active()) return;
    span.set("gen_ai.operation.name", std::string("chat"));
    span.set("gen_ai.system", provider);
    span.set("gen_ai.request.model", model);
    span.set("gen_ai.agent.name", agent);
    if (!task.empty()) span.set("lirn.task.name", task);
}

void describe_model_reply(SpanScope& span, const LLMRequest& request, const LLMResponse& response) {
    if (!span.active()) return;
    span.set("gen_ai.request.temperature", request.settings.temperature);
    span.set("gen_ai.request.max_tokens", static_cast<int64_t>(request.settings.max_tokens));
    // One positive count is enough to write both, so 30 and 0 are kept as they are; only 0 and 0
    // falls back to the sum.
    if (response.input_tokens > 0 || response.output_tokens > 0) {
        span.set("gen_ai.usage.input_tokens", static_cast<int64_t>(response.input_tokens));
        span.set("gen_ai.usage.output_tokens", static_cast<int64_t>(response.output_tokens));
    } else {
        span.set("lirn.usage.tokens", static_cast<int64_t>(response.tokens));
    }
    span.set("lirn.latency_ms", response.latency_ms);
    if (!response.finish_reason.empty()) span.set("gen_ai.response.finish_reasons", response.finish_reason);
    // Checked before the prompt is joined, so a long conversation is not copied for nothing.
    if (!span.record_content()) return;
    std::string prompt;
    for (const ConversationTurn& turn : request.messages) prompt += turn.role + ": " + turn.content + "\n";
    span.set("gen_ai.prompt", prompt);
    span.set("gen_ai.completion", response.text);
}

void record_attempt(const TraceContext& context, const SpanScope& model_span, const ModelAttempt& attempt) {
    if (!context.tracer || !model_span.active()) return;
    Tracer& tracer = *context.tracer;
    std::unique_ptr<Span> owned = Tracer::take_span();
    Span& span = *owned;
    span.span_id = tracer.new_span_id();
    span.parent_id = model_span.id();
    span.name = "attempt " + std::to_string(attempt.number);
    span.kind = "attempt";
    span.lane = context.lane;
    span.file = context.file;
    span.end_ns = Tracer::now_ns();
    // Counted back from the end; a negative duration becomes 0, so the start never lies after the
    // end.
    span.start_ns = span.end_ns - std::max<int64_t>(attempt.elapsed_ns, 0);
    span.failed = !attempt.failure.empty();
    span.error = attempt.failure;
    span.set("lirn.attempt", static_cast<int64_t>(attempt.number));
    if (attempt.status > 0) span.set("http.response.status_code", static_cast<int64_t>(attempt.status));
    // Rounded to whole microseconds, then given in milliseconds: 0.0123456 s becomes 12346, then
    // 12.346. A wait of 0 is recorded, a negative one left out.
    if (attempt.wait_seconds >= 0) span.set("lirn.retry.wait_ms", std::round(attempt.wait_seconds * 1e6) / 1e3);
    // `span` must not be used after this: finish clears it for reuse or frees it.
    tracer.finish(std::move(owned));
}

}  // namespace lirn
