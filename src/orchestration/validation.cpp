// An agent's validation block: the answer must read in the named format, or on_fail decides.
#include <algorithm>

#include "modules/http.h"
#include "orchestration/orchestrator.h"

namespace lirn {

namespace {

// The block's on_fail numbers, as the parser records them.
enum class OnFail : int32_t { Retry = 0, Flag = 1, Skip = 2, Raise = 3 };

// Why `text` is not a JSON object or array; empty when it is one.
std::string json_fault(const std::string& text, const LirnValue& parsed) {
    // The parsed value alone decides whether the answer passes. The strict read below only finds
    // words for a failure, so it never turns down an answer that was already read as an object or
    // array.
    if (parsed.is_dict() || parsed.is_list()) return "";
    std::string candidate = extract_json(text);
    if (candidate.empty()) return "the answer holds no JSON object or array";
    try {
        // Run for its exception alone; the value it returns is dropped.
        json_read_strict(candidate);
    } catch (const std::runtime_error& error) {
        std::string message = error.what();
        const std::string prefix = "HttpError: ";
        // Removed only at the very start, so "HttpError: bad token" is reported as "bad token".
        if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
        return "the answer is not valid JSON (" + message + ")";
    }
    return "the answer is not a JSON object or array";
}

}  // namespace

LirnValue Orchestrator::call_validated(const AgentDef& agent, const std::vector<std::string>& prompts,
                                      const LirnValue& input, const EnvPtr& env, const ToolSettings& tools) {
    const std::string where = "agent " + agent.name + ", task " + llm_task_;
    // Checked before the model is asked, and raised whatever on_fail says.
    if (agent.format != "json") {
        throw RaiseSignal{"ValidationError: " + where + ": unknown format '" + agent.format +
                          "' (json is the format a validation block checks)"};
    }
    // A number outside the four matches no case below, so a fault then raises.
    const OnFail on_fail = static_cast<OnFail>(agent.on_fail);
    // A negative max_retries counts as 0. With 2, the model is asked at most three times, as
    // attempts 0, 1 and 2.
    const int32_t retries = on_fail == OnFail::Retry ? std::max(agent.max_retries, 0) : 0;
    const std::string label = "  validation: " + agent.name + "." + llm_task_ + ": ";
    for (int32_t attempt = 0;; ++attempt) {
        // Each retry sends the same prompts and input. An exception thrown here leaves at once,
        // since on_fail governs only answers that arrived.
        LLMResponse response = ask_model(agent, prompts, input, env, tools);
        LirnValue parsed = read_json_reply(response.text, &fiber_.control());
        std::string fault = json_fault(response.text, parsed);
        if (fault.empty()) return parsed;
        switch (on_fail) {
            case OnFail::Flag:
                fiber_.log(LirnLogLevel::Warn, label + fault + "; the answer is kept as text (on_fail = flag)");
                return LirnValue::make_string(std::move(response.text));
            case OnFail::Skip:
                fiber_.log(LirnLogLevel::Warn, label + fault + "; the task's result is null (on_fail = skip)");
                return LirnValue();
            case OnFail::Retry:
                if (attempt < retries) {
                    // Counted by agent name, so an agent's tasks share one count.
                    ++retry_counts_[agent.name];
                    fiber_.log(LirnLogLevel::Warn, label + fault + "; asking again (retry " + std::to_string(attempt + 1) +
                                                " of " + std::to_string(retries) + ")");
                    // Goes on with the for loop, whereas a break leaves only the switch and
                    // reaches the throw.
                    continue;
                }
                break;
            case OnFail::Raise:
                break;
        }
        // Here attempt equals the retries made: 0 adds nothing, 1 gives "(after 1 retry)".
        std::string tries = attempt == 0 ? "" : " (after " + std::to_string(attempt) + (attempt == 1 ? " retry)" : " retries)");
        throw RaiseSignal{"ValidationError: " + where + ": " + fault + tries};
    }
}

}  // namespace lirn
