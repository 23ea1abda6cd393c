// The tool loop of a model call: the tools a task offers, the rounds in which the model asks
// for them, and the runs of those calls (Lirn functions and the tools of declared sources).
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "modules/http.h"
#include "modules/json.h"
#include "orchestration/tool_source.h"
#include "orchestration/orchestrator.h"
#include "runtime/stack_guard.h"

namespace lirn {

// A tool offered to the model and what runs it: a Lirn function, or a tool of a source.
struct OfferedTool {
    ToolDefinition definition;
    LirnValue function;
    std::shared_ptr<IToolSource> source;
};

namespace {

// The prefix that names a declared tool source in a `tools` setting.
const std::string kSourcePrefix = "mcp";

// One name of a `tools` setting: a function, every tool of a source (`mcp.NAME`), or one of
// them (`mcp.NAME.TOOL`).
struct ToolName {
    std::string function;
    std::string source;
    std::string tool;
};

bool name_from_parts(const std::vector<std::string>& parts, ToolName& name) {
    if (parts.size() == 1 && !parts[0].empty()) {
        name.function = parts[0];
        return true;
    }
    if (parts.size() < 2 || parts.size() > 3 || parts[0] != kSourcePrefix || parts[1].empty()) return false;
    name.source = parts[1];
    if (parts.size() == 3) name.tool = parts[2];
    return parts.size() == 2 || !name.tool.empty();
}

// `mcp.fs.read` written as attributes: the names from the root out.
bool attribute_parts(const LirnNode* node, std::vector<std::string>& parts) {
    if (node->type == NODE_IDENT) {
        parts.push_back(node->as.ident.name ? node->as.ident.name : "");
        return true;
    }
    if (node->type != NODE_ATTR || !node->as.attr.object || !attribute_parts(node->as.attr.object, parts)) return false;
    parts.push_back(node->as.attr.name ? node->as.attr.name : "");
    return true;
}

// A name written as text, for tool names that are not identifiers: "mcp.fs.read-file".
std::vector<std::string> text_parts(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 2) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) break;
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool read_tool_name(const LirnNode* node, ToolName& name) {
    std::vector<std::string> parts;
    if (node->type == NODE_STRING) {
        parts = text_parts(std::string(node->as.string.text, node->as.string.length));
    } else if (!attribute_parts(node, parts)) {
        return false;
    }
    return name_from_parts(parts, name);
}

// A leading string statement of a function's block is its description.
std::string doc_string(const LirnNode* fn) {
    const LirnNode* body = fn->as.func.body;
    if (fn->as.func.is_arrow || !body || body->type != NODE_BLOCK || body->as.block.body.count == 0) return "";
    const LirnNode* first = body->as.block.body.items[0];
    const LirnNode* text = first && first->type == NODE_EXPR_STMT ? first->as.expr_stmt.expr : nullptr;
    return text && text->type == NODE_STRING ? std::string(text->as.string.text, text->as.string.length) : "";
}

std::string param_name(const LirnNode* fn, int32_t i) {
    const char* name = fn->as.func.params.items[i]->as.ident.name;
    return name ? name : "";
}


std::string tool_text(const LirnValue& value) { return value.is_string() ? value.s() : json_stringify(value); }

// The text a tool turn carries: the result, or the error the model should see as one.
std::string result_turn_text(const ToolResult& result) { return result.is_error ? "error: " + result.text : result.text; }

const OfferedTool* find_offered(const std::vector<OfferedTool>& offered, const std::string& name) {
    for (const OfferedTool& tool : offered) {
        if (tool.definition.name == name) return &tool;
    }
    return nullptr;
}

// Runs one call of a source's tool under `control`, in a span of its own under `trace`'s
// current one. An interruption is kept for the caller, which raises it once every call
// made at the same time has ended.
ToolResult call_source_tool(IToolSource& source, const ToolCall& call, const ExecutionControl& control,
                            TraceContext trace, std::exception_ptr& interrupted) {
    SpanScope span(trace, {"tool ", call.name}, "tool", 0);
    span.set("gen_ai.tool.name", call.name);
    span.set("gen_ai.tool.call.id", call.id);
    ToolResult result;
    try {
        result = source.call_tool(call, control);
    } catch (const ExecutionInterrupted& interruption) {
        interrupted = std::current_exception();
        span.fail(interruption.what());
        return result;
    } catch (const std::exception& error) {
        result = {error.what(), true};
    }
    if (result.is_error) span.fail(result.text);
    return result;
}

// Workers making calls at the same time. Every thread is joined before the round goes on,
// whatever ends it, since the calls write into the round's results.
class ConcurrentCalls {
public:
    ConcurrentCalls() = default;
    ConcurrentCalls(const ConcurrentCalls&) = delete;
    ConcurrentCalls& operator=(const ConcurrentCalls&) = delete;
    ~ConcurrentCalls() { join(); }

    template <class Work>
    void start(Work&& work) {
        threads_.emplace_back(std::forward<Work>(work));
    }
    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Source calls of one answer in flight at once, at most.
constexpr size_t kMaxConcurrentCalls = 8;

std::string milliseconds(int64_t ns) { return std::to_string(ns / 1'000'000) + "ms"; }

}  // namespace

// Parameters carry no types, so each property accepts any JSON value; all are required.
ToolDefinition function_tool_definition(const std::string& name, const LirnNode* fn) {
    LirnValue properties = LirnValue::make_dict();
    LirnValue required = LirnValue::make_list();
    for (int32_t i = 0; i < fn->as.func.params.count; ++i) {
        properties.mut_entries()[param_name(fn, i)] = LirnValue::make_dict();
        required.mut_items().push_back(LirnValue::make_string(param_name(fn, i)));
    }
    LirnValue schema = LirnValue::make_dict(
        {{"type", LirnValue::make_string("object")}, {"properties", std::move(properties)}});
    if (!required.items().empty()) schema.mut_entries()["required"] = std::move(required);
    return {name, doc_string(fn), json_stringify(schema)};
}

std::vector<OfferedTool> Orchestrator::offer_tools(const AgentDef& agent, const ToolSettings& settings,
                                                  const EnvPtr& env, SpanScope& span) {
    const std::string who = "ToolError: agent " + agent.name + (llm_task_.empty() ? "" : ", task " + llm_task_) + ": ";
    std::vector<const LirnNode*> items;
    if (settings.tools->type == NODE_LIST) {
        const LirnNodeList& list = settings.tools->as.list.items;
        for (int32_t i = 0; i < list.count; ++i) items.push_back(list.items[i]);
    } else {
        items.push_back(settings.tools);
    }
    std::vector<OfferedTool> offered;
    auto offer = [&](OfferedTool tool) {
        const OfferedTool* same = find_offered(offered, tool.definition.name);
        if (!same) {
            offered.push_back(std::move(tool));
        } else if (same->source != tool.source || fiber_.function_node(same->function) != fiber_.function_node(tool.function)) {
            fail_model_call(span, who + "two tools are named '" + tool.definition.name + "'");
        }
    };
    for (const LirnNode* item : items) {
        ToolName name;
        if (!item || !read_tool_name(item, name)) {
            fail_model_call(span, who + "tools lists function names, mcp.SERVER and mcp.SERVER.TOOL (line " +
                                      std::to_string(item ? item->line : 0) + ")");
        }
        if (!name.function.empty()) {
            const LirnValue* bound = env->lookup(name.function);
            const LirnNode* fn = bound ? fiber_.function_node(*bound) : nullptr;
            if (!fn) fail_model_call(span, who + "unknown tool '" + name.function + "': no function has that name");
            offer({function_tool_definition(name.function, fn), *bound, nullptr});
            continue;
        }
        const std::string shown = kSourcePrefix + "." + name.source;
        std::shared_ptr<IToolSource> source = fiber_.runtime().context.tool_sources ? fiber_.runtime().context.tool_sources->find(name.source) : nullptr;
        if (!source) fail_model_call(span, who + "unknown tool source '" + shown + "'");
        std::vector<ToolDefinition> definitions;
        try {
            definitions = source->list_tools(fiber_.control());
        } catch (const ExecutionInterrupted&) {
            throw;
        } catch (const std::exception& error) {
            fail_model_call(span, who + "tool source '" + shown + "': " + error.what());
        }
        bool found = false;
        for (ToolDefinition& definition : definitions) {
            if (!name.tool.empty() && definition.name != name.tool) continue;
            found = true;
            offer({std::move(definition), LirnValue(), source});
        }
        if (!name.tool.empty() && !found) {
            fail_model_call(span, who + "unknown tool '" + shown + "." + name.tool + "': the source has no such tool");
        }
    }
    return offered;
}

LLMResponse Orchestrator::complete_with_tools(IProviderAdapter& adapter, LLMRequest& request, const AgentDef& agent,
                                             const ToolSettings& settings, const EnvPtr& env, SpanScope& span) {
    std::vector<OfferedTool> offered = offer_tools(agent, settings, env, span);
    for (const OfferedTool& tool : offered) request.tools.push_back(tool.definition);
    const std::string who = "agent " + agent.name + (llm_task_.empty() ? "" : ", task " + llm_task_);
    double tokens = 0, input_tokens = 0, output_tokens = 0;
    double latency_ms = 0;
    for (int32_t round = 0;; ++round) {
        LLMResponse response = exchange(adapter, request, span);
        tokens += response.tokens;
        input_tokens += response.input_tokens;
        output_tokens += response.output_tokens;
        latency_ms += response.latency_ms;
        if (response.tool_calls.empty()) {
            response.tokens = saturating_cast<int32_t>(tokens);
            response.input_tokens = saturating_cast<int32_t>(input_tokens);
            response.output_tokens = saturating_cast<int32_t>(output_tokens);
            response.latency_ms = latency_ms;
            return response;
        }
        if (round >= settings.max_rounds) {
            fail_model_call(span, "ProviderError: " + who + ": the model still asks for tools after " +
                                      std::to_string(round) + " rounds (max_tool_rounds = " +
                                      std::to_string(settings.max_rounds) + ")");
        }
        std::vector<ToolCall>& calls = response.tool_calls;
        // Ollama gives calls no ids; ids made from the round keep replayed requests identical.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].id.empty()) calls[i].id = "call_" + std::to_string(round) + "_" + std::to_string(i);
        }
        std::vector<ToolResult> results = run_tool_calls(offered, calls, who);
        request.messages.push_back({"assistant", response.text, 0, calls});
        for (size_t i = 0; i < calls.size(); ++i) {
            request.messages.push_back({"tool", result_turn_text(results[i]), 0, {}, calls[i].id, calls[i].name});
        }
    }
}

// Calls of source tools run at the same time when there are several: a source takes calls
// from any thread. Lirn functions run on this fiber, one after another, meanwhile.
std::vector<ToolResult> Orchestrator::run_tool_calls(const std::vector<OfferedTool>& offered,
                                                    const std::vector<ToolCall>& calls, const std::string& who) {
    fiber_.runtime().context.tool_calls.fetch_add(static_cast<int64_t>(calls.size()));
    const size_t count = calls.size();
    std::vector<const OfferedTool*> tools(count);
    std::vector<size_t> source_calls;
    for (size_t i = 0; i < count; ++i) {
        tools[i] = find_offered(offered, calls[i].name);
        if (tools[i] && tools[i]->source) source_calls.push_back(i);
    }
    const bool concurrent = source_calls.size() > 1;
    std::vector<ToolResult> results(count);
    std::vector<int64_t> elapsed(count, 0);
    std::vector<std::exception_ptr> interrupted(count);
    std::shared_ptr<const ExecutionControl> control = fiber_.shared_control();
    // A few workers take the source calls in turn, however many calls the answer holds.
    std::atomic<size_t> next_call{0};
    ConcurrentCalls running;
    for (size_t worker = 0; concurrent && worker < std::min(source_calls.size(), kMaxConcurrentCalls); ++worker) {
        running.start([&, trace = fiber_.trace()] {
            for (size_t k = next_call++; k < source_calls.size(); k = next_call++) {
                size_t i = source_calls[k];
                int64_t start = ExecutionControl::now_ns();
                results[i] = call_source_tool(*tools[i]->source, calls[i], *control, trace, interrupted[i]);
                elapsed[i] = ExecutionControl::now_ns() - start;
            }
        });
    }
    for (size_t i = 0; i < count; ++i) {
        int64_t start = ExecutionControl::now_ns();
        if (!tools[i]) {
            results[i] = {"no tool named '" + calls[i].name + "' is offered", true};
        } else if (!tools[i]->source) {
            results[i] = call_function_tool(tools[i]->function, calls[i]);
        } else if (!concurrent) {
            results[i] = call_source_tool(*tools[i]->source, calls[i], *control, fiber_.trace(), interrupted[i]);
        } else {
            continue;
        }
        elapsed[i] = ExecutionControl::now_ns() - start;
    }
    running.join();
    for (const std::exception_ptr& interruption : interrupted) {
        if (interruption) std::rethrow_exception(interruption);
    }
    fiber_.control().check();
    for (size_t i = 0; i < count; ++i) {
        std::string line = "  tool " + calls[i].name + " (" + who + ") " + milliseconds(elapsed[i]);
        if (results[i].is_error) {
            fiber_.log(LirnLogLevel::Warn, line + " failed: " + results[i].text);
        } else {
            fiber_.log(LirnLogLevel::Info, line);
        }
    }
    return results;
}

// The model's arguments are bound by parameter name; a missing or unknown one, like a raise
// in the function, is an error the model sees and may correct.
ToolResult Orchestrator::call_function_tool(const LirnValue& function, const ToolCall& call) {
    const LirnNode* fn = fiber_.function_node(function);
    SpanScope span(fiber_.trace(), {"tool ", call.name}, "tool", fn ? fn->line : 0);
    span.set("gen_ai.tool.name", call.name);
    span.set("gen_ai.tool.call.id", call.id);
    auto refuse = [&span](const std::string& message) {
        span.fail(message);
        return ToolResult{message, true};
    };
    LirnValue arguments;
    try {
        arguments = json_read_strict(call.arguments_json.empty() ? "{}" : call.arguments_json);
    } catch (const std::runtime_error&) {
        return refuse("the arguments are not valid JSON");
    }
    if (!arguments.is_dict()) return refuse("the arguments are not a JSON object");
    std::vector<LirnValue> values;
    std::string missing;
    for (int32_t i = 0; i < fn->as.func.params.count; ++i) {
        const LirnValue* given = arguments.find(param_name(fn, i));
        if (!given) missing += (missing.empty() ? "'" : ", '") + param_name(fn, i) + "'";
        values.push_back(given ? *given : LirnValue());
    }
    if (!missing.empty()) return refuse("missing argument " + missing);
    for (const auto& [key, value] : arguments.entries()) {
        bool known = false;
        for (int32_t i = 0; i < fn->as.func.params.count && !known; ++i) known = param_name(fn, i) == key;
        if (!known) return refuse("unknown argument '" + key + "'");
    }
    try {
        return {tool_text(fiber_.apply_function(function, std::move(values))), false};
    } catch (const RaiseSignal& raised) {
        return refuse(raised.message);
    }
}

}  // namespace lirn
