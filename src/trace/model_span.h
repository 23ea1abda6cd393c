// Attributes of a model-call span, named after the OpenTelemetry GenAI conventions, and the
// spans of the tries a transport made inside it.
#pragma once

#include <string>

#include "core/provider_adapter.h"
#include "trace/tracer.h"

namespace lirn {

// What is known before the call: who asks which model.
void describe_model_call(SpanScope& span, const std::string& provider, const std::string& model,
                         const std::string& agent, const std::string& task);

// What the reply tells. Prompts and answers are recorded only when the tracer keeps content.
// Token counts go under gen_ai.usage.input_tokens and gen_ai.usage.output_tokens; an adapter
// that reports only their sum has it under lirn.usage.tokens.
void describe_model_reply(SpanScope& span, const LLMRequest& request, const LLMResponse& response);

// One try at the service as a child span of the model call's span (kind "attempt"): its
// number, HTTP status, failure and the wait before the next try. The transport reports tries
// through LLMRequest::attempt_ended as they end, so the span closes at the time of the report.
void record_attempt(const TraceContext& context, const SpanScope& model_span, const ModelAttempt& attempt);

}  // namespace lirn
