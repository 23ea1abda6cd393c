// Provider adapters, model calls, the answer readers for output=json, and the metrics report.
#include <cstdlib>

#include "runtime/interpreter.h"

namespace lirn {

void Interpreter::register_provider(ProviderPtr adapter) {
    std::string name = adapter->provider_name();
    (*provider_locks_)[name] = std::make_shared<std::timed_mutex>();
    (*providers_)[name] = std::move(adapter);
}

// Applies the agent's `compute` setting to the request's device fields.
static void apply_device_rule(LLMRequest& request, const AgentDef& agent) {
    if (request.device == "auto") {
        request.num_gpu = -1;
        request.gpu_fallback = true;
    } else if (request.device == "cpu") {
        request.num_gpu = 0;
        request.num_thread = agent.num_thread > 0 ? agent.num_thread : 4;
    } else if (request.device == "gpu") {
        request.num_gpu = -1;
    }
}

LirnValue Interpreter::call_llm(const AgentDef& agent, const std::vector<std::string>& prompts, const LirnValue& input,
                                const EnvPtr&) {
    auto found = providers_->find(agent.provider);
    control_->check();
    if (found == providers_->end()) {
        std::string message = "ProviderError: provider '" + agent.provider + "' is not registered";
        globals_->set("__last_llm_error__", LirnValue::make_string(message));
        throw RaiseSignal{message};
    }
    IProviderAdapter& adapter = *found->second;

    LLMRequest request;
    request.provider = agent.provider;
    request.model = agent.model;
    for (const std::string& prompt : prompts) request.messages.push_back({"system", prompt, 0});
    std::string user = to_string(input);
    if (!user.empty() && user != "null") request.messages.push_back({"user", std::move(user), 0});
    request.temperature = agent.temperature;
    request.max_tokens = agent.max_tokens;
    request.num_ctx = agent.num_ctx > 0 ? agent.num_ctx : 0;
    request.num_gpu = agent.num_gpu;
    request.num_thread = agent.num_thread > 0 ? agent.num_thread : 0;
    request.main_gpu = agent.main_gpu;
    request.num_batch = agent.num_batch > 0 ? agent.num_batch : 0;
    request.f16_kv = agent.f16_kv;
    request.low_vram = agent.low_vram;
    request.gpu_fallback = agent.gpu_fallback;
    request.device = agent.compute;
    apply_device_rule(request, agent);
    request.control = control_;

    log(LirnLogLevel::Info, "  → " + agent.provider + "/" + agent.model);
    globals_->set("__last_llm_error__", LirnValue());

    std::unique_lock<std::timed_mutex> lock;
    LLMResponse response;
    try {
        if (!adapter.supports_concurrent_requests()) {
            lock = lock_interruptibly(*provider_locks_->at(agent.provider), *control_);
        }
        control_->check();
        response = adapter.complete(request);
        control_->check();
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::exception& error) {
        std::string message = "ProviderError: " + agent.provider + "/" + agent.model + ": " + error.what();
        globals_->set("__last_llm_error__", LirnValue::make_string(message));
        throw RaiseSignal{message};
    }
    if (lock.owns_lock()) lock.unlock();

    log(LirnLogLevel::Info, "  ← " + std::to_string(response.tokens) + " tokens (" +
                                std::to_string(saturating_cast<long long>(response.latency_ms)) + "ms)");
    if (output_format_ == "json") {
        std::string candidate = extract_json(response.text);
        if (!candidate.empty()) {
            LirnValue parsed = parse_json_value(candidate);
            if (!parsed.is_null()) return parsed;
        }
        log(LirnLogLevel::Warn, "  output=json but response could not be parsed as JSON");
    }
    return LirnValue::make_string(std::move(response.text));
}

std::string Interpreter::extract_json(const std::string& text) {
    size_t fence = text.find("```json");
    if (fence != std::string::npos) {
        size_t newline = text.find('\n', fence);
        if (newline != std::string::npos) {
            size_t close = text.find("```", newline + 1);
            if (close != std::string::npos) return text.substr(newline + 1, close - newline - 1);
        }
    }
    for (size_t start = text.find_first_of("{["); start != std::string::npos;
         start = text.find_first_of("{[", start + 1)) {
        const char open = text[start];
        const char close = open == '{' ? '}' : ']';
        int depth = 0;
        for (size_t i = start; i < text.size(); ++i) {
            if (text[i] == open) ++depth;
            if (text[i] == close && --depth == 0) return text.substr(start, i - start + 1);
        }
    }
    return "";
}

static std::string trim_blanks_and_newlines(const std::string& text) {
    size_t begin = text.find_first_not_of(" \n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \n");
    return text.substr(begin, end - begin + 1);
}

// Replies nested deeper than this keep the rest as text: a hostile reply must
// not recurse the reader off the end of the stack.
constexpr int kMaxReplyDepth = 512;

static LirnValue parse_reply_value(const std::string& raw, int depth);

LirnValue Interpreter::parse_json_value(const std::string& raw) { return parse_reply_value(raw, 0); }

static LirnValue parse_reply_value(const std::string& raw, int depth) {
    std::string text = trim_blanks_and_newlines(raw);
    if (text.empty()) return LirnValue();
    const char first = text[0];
    if (first == '"') return LirnValue::make_string(text.size() >= 2 ? text.substr(1, text.size() - 2) : "");
    if (first == '-' || (first >= '0' && first <= '9')) {
        char* end = nullptr;
        errno = 0;
        double number = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && errno != ERANGE) return LirnValue::make_number(number);
    }
    if (text == "true") return LirnValue::make_bool(true);
    if (text == "false") return LirnValue::make_bool(false);
    if (text == "null") return LirnValue();
    if (first != '{' || depth >= kMaxReplyDepth) return LirnValue::make_string(text);

    LirnValue dict = LirnValue::make_dict();
    const std::string body = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
    size_t pos = 0;
    while (pos < body.size()) {
        size_t key_start = body.find('"', pos);
        if (key_start == std::string::npos) break;
        size_t key_end = body.find('"', key_start + 1);
        if (key_end == std::string::npos) break;
        std::string key = body.substr(key_start + 1, key_end - key_start - 1);
        pos = key_end + 1;
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == ':')) ++pos;
        size_t value_start = pos;
        int depth = 0;
        while (pos < body.size() && !(body[pos] == ',' && depth == 0)) {
            if (body[pos] == '[' || body[pos] == '{') ++depth;
            if (body[pos] == ']' || body[pos] == '}') --depth;
            ++pos;
        }
        std::string value_text = body.substr(value_start, pos - value_start);
        size_t last = value_text.find_last_not_of(" \n");
        value_text = last == std::string::npos ? "" : value_text.substr(0, last + 1);
        dict.entries[key] = parse_reply_value(value_text, depth + 1);
        if (pos < body.size()) ++pos;  // past the comma
    }
    return dict;
}

void Interpreter::print_metrics() {
    std::string rule;
    for (int i = 0; i < 37; ++i) rule += "─";
    *out_ << "\n\033[1m── Metrics " << rule << "\033[0m\n";
    for (const std::string& name : agent_order_) {
        auto count = retry_counts_.find(name);
        *out_ << "  " << name << "  retries=" << (count == retry_counts_.end() ? 0 : count->second) << "\n";
    }
    for (int i = 0; i < 48; ++i) *out_ << "─";
    *out_ << "\n";
}

}  // namespace lirn
