// Provider adapters, model calls, the answer readers for output=json, and the metrics report.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "modules/http.h"
#include "orchestration/model_feedback.h"
#include "orchestration/tool_source.h"
#include "orchestration/orchestrator.h"
#include "trace/model_span.h"

namespace lirn {

// The agent's settings as a request sends them: counts below zero are left out, and the
// `compute` setting decides the device fields.
static ModelSettings request_settings(const ModelSettings& agent) {
    ModelSettings settings = agent;
    settings.num_ctx = std::max(settings.num_ctx, 0);
    settings.num_thread = std::max(settings.num_thread, 0);
    settings.num_batch = std::max(settings.num_batch, 0);
    if (settings.device == "auto") {
        settings.num_gpu = -1;
        settings.gpu_fallback = true;
    } else if (settings.device == "cpu") {
        settings.num_gpu = 0;
        if (settings.num_thread == 0) settings.num_thread = 4;
    } else if (settings.device == "gpu") {
        settings.num_gpu = -1;
    }
    return settings;
}

// An object or array in strict JSON, or Null when `text` is not one.
static LirnValue strict_container(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return LirnValue();
    try {
        return json_read_strict(text);
    } catch (const std::runtime_error&) {
        return LirnValue();
    }
}

LirnValue read_json_reply(const std::string& text, const ExecutionControl* control) {
    LirnValue whole = strict_container(text);
    if (!whole.is_null()) return whole;
    std::string candidate = extract_json(text, control);
    if (candidate.empty()) return LirnValue();
    LirnValue strict = strict_container(candidate);
    return strict.is_null() ? parse_json_value(candidate, control) : strict;
}

void Orchestrator::fail_model_call(SpanScope& span, const std::string& message) {
    span.fail(message);
    fiber_.globals()->set("__last_llm_error__", LirnValue::make_string(message));
    throw RaiseSignal{message};
}

// One request and its answer. A provider that takes one call at a time is held only for the
// request itself, so that tools run between rounds can call models of their own.
LLMResponse Orchestrator::exchange(IProviderAdapter& adapter, const LLMRequest& request, SpanScope& span) {
    std::unique_lock<std::timed_mutex> lock;
    try {
        if (!adapter.supports_concurrent_requests()) {
            lock = lock_interruptibly(*fiber_.runtime().provider_locks.at(request.provider), fiber_.control());
        }
        fiber_.control().check();
        LLMResponse response = adapter.complete(request);
        fiber_.control().check();
        return response;
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::exception& error) {
        fail_model_call(span, "ProviderError: " + request.provider + "/" + request.model + ": " + error.what());
    }
}

LirnValue Orchestrator::call_llm(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                                const EnvPtr& env, const ToolSettings& tools) {
    if (agent.has_format) return call_validated(agent, prompts, input, env, tools);
    LLMResponse response = ask_model(agent, prompts, input, env, tools);
    if (output_format_ == "json") {
        LirnValue parsed = read_json_reply(response.text, &fiber_.control());
        if (!parsed.is_null()) return parsed;
        fiber_.log(LirnLogLevel::Warn, "  output=json but response could not be parsed as JSON");
    }
    return LirnValue::make_string(std::move(response.text));
}

LLMResponse Orchestrator::ask_model(const AgentDef& agent, const std::vector<std::string>& prompts,
                                   const LirnValue& input, const EnvPtr& env, const ToolSettings& tools) {
    SpanScope span(fiber_.trace(), {"chat ", agent.model}, "model", 0);
    describe_model_call(span, agent.provider, agent.model, agent.name, llm_task_);
    auto found = fiber_.runtime().providers.find(agent.provider);
    fiber_.control().check();
    if (found == fiber_.runtime().providers.end()) fail_model_call(span, "ProviderError: provider '" + agent.provider + "' is not registered");
    IProviderAdapter& adapter = *found->second;

    LLMRequest request;
    request.agent = agent.name;
    request.task = llm_task_;
    request.provider = agent.provider;
    request.model = agent.model;
    for (const std::string& prompt : prompts) request.messages.push_back({"system", prompt, 0});
    std::string user = to_string(input);
    if (!user.empty() && user != "null") request.messages.push_back({"user", std::move(user), 0});
    request.settings = request_settings(agent.settings);
    request.control = fiber_.shared_control();
    request.json_mode = output_format_ == "json" || (agent.has_format && agent.format == "json");
    const std::string asker = llm_task_.empty() ? agent.name : agent.name + "." + llm_task_;
    request.notice = [this, &agent, &asker](const std::string& message) {
        fiber_.log(LirnLogLevel::Warn, "  " + asker + " " + agent.provider + "/" + agent.model + ": " + message);
    };
    ModelCallRecord record{agent.provider, agent.model, agent.name, llm_task_};
    request.attempt_ended = [this, &span, &record](const ModelAttempt& attempt) {
        if (attempt.wait_seconds >= 0) ++record.retries;
        record_attempt(fiber_.trace(), span, attempt);
    };

    fiber_.log(LirnLogLevel::Info, "  → " + agent.provider + "/" + agent.model);
    fiber_.globals()->set("__last_llm_error__", LirnValue());
    ModelCallWatcher* watcher = fiber_.runtime().context.model_watcher.get();
    uint64_t call = 0;
    if (watcher) {
        call = watcher->begin(agent.name, llm_task_, agent.provider + "/" + agent.model,
                              !fiber_.program().debug || fiber_.program().log_settings.format == 3);
        request.on_text = [watcher, call](const std::string& piece) { watcher->piece(call, piece); };
    }
    struct EndCall {
        ModelCallWatcher* watcher;
        uint64_t call;
        ~EndCall() {
            if (watcher) watcher->end(call);
        }
    } end_call{watcher, call};

    const int64_t asked = ExecutionControl::now_ns();
    LLMResponse response;
    try {
        response = tools.tools ? complete_with_tools(adapter, request, agent, tools, env, span)
                               : exchange(adapter, request, span);
    } catch (const RaiseSignal&) {
        record.failed = true;
        record.duration_ns = ExecutionControl::now_ns() - asked;
        fiber_.runtime().model_calls->record(std::move(record));
        throw;
    }
    record.duration_ns = ExecutionControl::now_ns() - asked;
    record.input_tokens = response.input_tokens;
    record.output_tokens = response.output_tokens;
    record.tokens = response.tokens;
    fiber_.runtime().model_calls->record(std::move(record));
    describe_model_reply(span, request, response);

    fiber_.log(LirnLogLevel::Info, "  ← " + std::to_string(response.tokens) + " tokens (" +
                                std::to_string(saturating_cast<long long>(response.latency_ms)) + "ms)");
    return response;
}

namespace {

// Bytes read between two checks of the caller's control.
constexpr size_t kCheckInterval = 1 << 16;

void check_now_and_then(const ExecutionControl* control, size_t position) {
    if (control && position % kCheckInterval == 0) control->check();
}

int bracket_step(char c, char open, char close) { return (c == open) - (c == close); }

// The earliest `open` whose matching `close` exists, counting that bracket kind only.
// With depth(i) the running count up to and including byte i, an opening at s is matched
// when the depth later falls back to depth(s - 1); one backward walk keeping the lowest
// depth seen so far finds that for every opening at once.
size_t earliest_matched(const std::string& text, char open, char close, const ExecutionControl* control) {
    long depth = 0;
    for (char c : text) depth += bracket_step(c, open, close);
    long lowest = depth;
    size_t found = std::string::npos;
    for (size_t i = text.size(); i-- > 0;) {
        check_now_and_then(control, i);
        lowest = std::min(lowest, depth);
        long before = depth - bracket_step(text[i], open, close);
        if (text[i] == open && lowest <= before) found = i;
        depth = before;
    }
    return found;
}

std::string matched_span(const std::string& text, size_t start) {
    const char open = text[start];
    const char close = open == '{' ? '}' : ']';
    long depth = 0;
    size_t i = start;
    for (; i < text.size(); ++i) {
        depth += bracket_step(text[i], open, close);
        if (depth == 0) break;
    }
    return text.substr(start, i - start + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\n'; }

// Replies nested deeper than this keep the rest as text: a hostile reply must
// not recurse the reader off the end of the stack.
constexpr int kMaxReplyDepth = 512;

// The lenient reply reader in one pass. A value ends at the first comma at its own bracket
// depth; every comma is indexed by depth once, so finding that end is a jump rather than a
// rescan of the nested text, and each byte is looked at a bounded number of times.
class ReplyReader {
public:
    ReplyReader(const std::string& text, const ExecutionControl* control) : text_(text), control_(control) {}

    LirnValue value(size_t begin, size_t end, int level) {
        while (begin < end && is_blank(text_[begin])) ++begin;
        while (end > begin && is_blank(text_[end - 1])) --end;
        if (begin == end) return LirnValue();
        const char first = text_[begin];
        if (first == '"') return LirnValue::make_string(end - begin >= 2 ? slice(begin + 1, end - 1) : "");
        if (first == '-' || (first >= '0' && first <= '9')) {
            std::string number_text = slice(begin, end);
            char* stop = nullptr;
            errno = 0;
            double number = std::strtod(number_text.c_str(), &stop);
            if (stop != number_text.c_str() && errno != ERANGE) return LirnValue::make_number(number);
        }
        std::string_view word(text_.data() + begin, end - begin);
        if (word == "true") return LirnValue::make_bool(true);
        if (word == "false") return LirnValue::make_bool(false);
        if (word == "null") return LirnValue();
        if (first != '{' || level >= kMaxReplyDepth) return LirnValue::make_string(slice(begin, end));
        return dict(begin + 1, end - begin >= 2 ? end - 1 : begin + 1, level);
    }

private:
    LirnValue dict(size_t pos, size_t end, int level) {
        LirnValue dict = LirnValue::make_dict();
        while (pos < end) {
            size_t key_start = find_quote(pos, end);
            size_t key_end = key_start < end ? find_quote(key_start + 1, end) : end;
            if (key_end >= end) break;
            std::string key = slice(key_start + 1, key_end);
            pos = key_end + 1;
            while (pos < end && (text_[pos] == ' ' || text_[pos] == ':')) ++pos;
            long depth = depth_before(pos);
            size_t comma = comma_at(depth, pos, end);
            dict.mut_entries()[key] = value(pos, comma, level + 1);
            if (comma >= end) break;
            depth_position_ = comma;
            depth_ = depth;
            pos = comma + 1;
        }
        return dict;
    }

    // Searches only up to `end`: a search past it would rescan the parent's text at every level.
    size_t find_quote(size_t from, size_t end) const {
        const void* at = std::memchr(text_.data() + from, '"', end - from);
        return at ? static_cast<size_t>(static_cast<const char*>(at) - text_.data()) : end;
    }

    std::string slice(size_t begin, size_t end) const { return text_.substr(begin, end - begin); }

    static int depth_step(char c) { return (c == '[' || c == '{') - (c == ']' || c == '}'); }

    // The bracket depth before `position`. Positions asked for only grow, so the count
    // carries on from the last one.
    long depth_before(size_t position) {
        for (; depth_position_ < position; ++depth_position_) {
            check_now_and_then(control_, depth_position_);
            depth_ += depth_step(text_[depth_position_]);
        }
        return depth_;
    }

    // The first comma at or after `from` and before `end` at bracket depth `depth`, else `end`.
    size_t comma_at(long depth, size_t from, size_t end) {
        if (!indexed_) index_commas();
        auto found = commas_.find(depth);
        if (found == commas_.end()) return end;
        CommaList& list = found->second;
        while (list.next < list.positions.size() && list.positions[list.next] < from) ++list.next;
        return list.next < list.positions.size() ? std::min(list.positions[list.next], end) : end;
    }

    void index_commas() {
        indexed_ = true;
        long depth = 0;
        for (size_t i = 0; i < text_.size(); ++i) {
            check_now_and_then(control_, i);
            if (text_[i] == ',') commas_[depth].positions.push_back(i);
            depth += depth_step(text_[i]);
        }
    }

    struct CommaList {
        std::vector<size_t> positions;
        size_t next = 0;  // value starts only grow, so earlier commas are never wanted again
    };

    const std::string& text_;
    const ExecutionControl* control_;
    size_t depth_position_ = 0;
    long depth_ = 0;
    bool indexed_ = false;
    std::unordered_map<long, CommaList> commas_;
};

}  // namespace

std::string extract_json(const std::string& text, const ExecutionControl* control) {
    size_t fence = text.find("```json");
    if (fence != std::string::npos) {
        size_t newline = text.find('\n', fence);
        if (newline != std::string::npos) {
            size_t close = text.find("```", newline + 1);
            if (close != std::string::npos) return text.substr(newline + 1, close - newline - 1);
        }
    }
    size_t start = std::min(earliest_matched(text, '{', '}', control), earliest_matched(text, '[', ']', control));
    return start == std::string::npos ? "" : matched_span(text, start);
}

LirnValue parse_json_value(const std::string& text, const ExecutionControl* control) {
    return ReplyReader(text, control).value(0, text.size(), 0);
}

void Orchestrator::print_metrics() {
    std::string rule;
    for (int i = 0; i < 37; ++i) rule += "─";
    fiber_.out() << "\n\033[1m── Metrics " << rule << "\033[0m\n";
    for (const std::string& name : fiber_.program().agent_order) {
        auto count = retry_counts_.find(name);
        fiber_.out() << "  " << name << "  retries=" << (count == retry_counts_.end() ? 0 : count->second) << "\n";
    }
    // Requests a provider adapter retried after a transient failure, for providers that had any.
    std::map<std::string, int64_t> provider_retries;
    for (const auto& [name, adapter] : fiber_.runtime().providers) {
        if (adapter->retries() > 0) provider_retries[name] = adapter->retries();
    }
    for (const auto& [name, count] : provider_retries) fiber_.out() << "  provider " << name << "  retries=" << count << "\n";
    for (const auto& [model, calls] : fiber_.runtime().model_calls->totals().by_model) {
        fiber_.out() << "  model " << model << "  calls=" << calls.calls << " input_tokens=" << calls.input_tokens
              << " output_tokens=" << calls.output_tokens << "\n";
    }
    if (int64_t tool_calls = fiber_.runtime().context.tool_calls.load(); tool_calls > 0) fiber_.out() << "  tool calls=" << tool_calls << "\n";
    for (int i = 0; i < 48; ++i) fiber_.out() << "─";
    fiber_.out() << "\n";
}

}  // namespace lirn
