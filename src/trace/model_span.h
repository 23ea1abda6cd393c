// Attributes of a model-call span, named after the OpenTelemetry GenAI conventions.
#pragma once

#include <string>

#include "orchestration/provider_adapter.h"
#include "trace/tracer.h"

namespace lirn {

// What is known before the call: who asks which model.
void describe_model_call(SpanScope& span, const std::string& provider, const std::string& model,
                         const std::string& agent);

// What the reply tells. Prompts and answers are recorded only when the tracer keeps content.
// The adapters report one token count today (prompt and answer together); it goes under
// lirn.usage.tokens until they report the two apart, which fill gen_ai.usage.input_tokens and
// gen_ai.usage.output_tokens. Retry attempts inside an adapter become child spans of this one.
void describe_model_reply(SpanScope& span, const LLMRequest& request, const LLMResponse& response);

}  // namespace lirn
