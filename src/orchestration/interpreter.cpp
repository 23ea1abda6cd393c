// Interpreter construction (where the engines a run owns are built), the run driver, logging and time budgets.
#include "runtime/interpreter.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "memory/engines.h"
#include "modules/json.h"
#include "modules/sql.h"
#include "orchestration/graph_engine.h"
#include "runtime/stack_guard.h"

namespace lirn {

// Non-zero and unique per process, so the SQL runtime can tell interpreters apart.
static std::atomic<uint64_t> next_owner_id{1};

Interpreter::Interpreter() : Interpreter(std::make_shared<Runtime>(), std::make_shared<Program>()) {}

Interpreter::Interpreter(std::shared_ptr<Runtime> runtime, std::shared_ptr<Program> program)
    : runtime_(std::move(runtime)),
      program_(std::move(program)),
      out_(&std::cout),
      err_(&std::cerr),
      control_(std::make_shared<const ExecutionControl>(runtime_->cancelled)),
      graph_(std::make_shared<GraphEngine>()),
      owner_id_(next_owner_id.fetch_add(1)),
      globals_(Env::make()) {
    globals_->set("print", LirnValue::make_string("__builtin_print__"));
    globals_->set("typeof", LirnValue::make_string("__builtin_typeof__"));
    globals_->set("sleep", LirnValue::make_string("sleep"));
    globals_->set("null", LirnValue());
    globals_->set("true", LirnValue::make_bool(true));
    globals_->set("false", LirnValue::make_bool(false));
}

Interpreter::~Interpreter() {
    runtime_->context.sql->release_owner(owner_id_);
    // What only this interpreter held goes, with the cycles its functions close in the globals.
    globals_.reset();
    task_cache_.clear();
    task_journal_.clear();
    frames_.clear();
    frame_collector_.collect(nullptr);
    for (LirnArena* arena : kept_arenas_) lirn_arena_free(arena);
}

std::string Interpreter::new_session() { return runtime_->context.sessions->create(); }

void Interpreter::set_source(const std::string& path, const std::string& text) {
    program_->source_path = path;
    auto lines = std::make_shared<std::vector<std::string>>();
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines->push_back(text.substr(start));
            break;
        }
        lines->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    program_->source_lines = std::move(lines);
}

// Nothing is printed here: the host shows the error once, with its place.
void Interpreter::runtime_error(const std::string& message, int line) {
    std::string text;
    if (program_->source_lines && line > 0 && static_cast<size_t>(line) <= program_->source_lines->size()) {
        text = (*program_->source_lines)[static_cast<size_t>(line) - 1];
    }
    trace_.last_error = message;
    throw LocatedError(message, program_->source_path, line, std::move(text));
}

std::string canonical_path(const std::string& path);

LirnValue Interpreter::run(const LirnNode* program) {
    StackGuard stack_guard;
    *globals_->result = LirnValue();
    if (!program || program->type != NODE_PROGRAM) throw std::runtime_error("interpreter: expected PROGRAM node");
    control_ = std::make_shared<const ExecutionControl>(runtime_->cancelled);
    control_->check();
    returning_ = false;
    if (!program_->source_path.empty() && program_->source_path[0] != '<') program_->imported_files.insert(canonical_path(program_->source_path));
    trace_.file = program_->source_path;
    SpanScope span(trace_, "run " + program_->source_path, "run", 0);
    try {
        collect(program, globals_);
        if (host_input_) {
            globals_->set("flow.input", *host_input_);
            globals_->set("__input__", *host_input_);
        }
        validate_delay(program_->flow_delay, "flow");
        return with_timeout(program_->flow_timeout, "flow", [&] {
            LirnValue result = exec_flow(globals_);
            control_->sleep(program_->flow_delay);
            return result;
        });
    } catch (const RaiseSignal& raised) {
        span.fail(raised.message);
        std::string place =
            raised.branch_line > 0 ? " (parallel branch at line " + std::to_string(raised.branch_line) + ")" : "";
        throw std::runtime_error("uncaught raise: " + raised.message + place);
    }
}

LirnValue Interpreter::run_agent(const LirnNode* program, const std::string& agent, const LirnValue& input) {
    StackGuard stack_guard;
    try {
        collect_for_host(program);
        globals_->set("flow.input", input);
        globals_->set("__input__", input);
        const AgentDef* found = find_agent(agent);
        if (!found) throw std::runtime_error("agent '" + agent + "' is not declared");
        return with_timeout(program_->flow_timeout, "flow", [&] { return invoke_agent(*found, input, globals_); });
    } catch (const RaiseSignal& raised) {
        throw std::runtime_error("uncaught raise: " + raised.message);
    }
}

void Interpreter::collect_for_host(const LirnNode* program) {
    if (!program || program->type != NODE_PROGRAM) throw std::runtime_error("interpreter: expected PROGRAM node");
    control_ = std::make_shared<const ExecutionControl>(runtime_->cancelled);
    control_->check();
    if (!program_->source_path.empty() && program_->source_path[0] != '<') program_->imported_files.insert(canonical_path(program_->source_path));
    collect(program, globals_);
}

LirnValue Interpreter::exec_main(const LirnNode* block, const EnvPtr& env) {
    return exec_body(block->as.block.body, env);
}

LirnValue Interpreter::exec_flow(const EnvPtr& env) {
    SpanScope span(trace_, "flow", "flow", program_->global_main ? program_->global_main->line : 0);
    if (program_->global_main) {
        log(LirnLogLevel::Info, "Executing global main");
        try {
            return take_return(exec_main(program_->global_main, env));
        } catch (ReturnSignal& signal) {
            return std::move(signal.value);
        }
    }
    if (program_->agents.empty()) {
        log(LirnLogLevel::Warn, "No agents defined");
        return LirnValue();
    }
    LirnValue input = env->get("flow.input");
    // The entry agent is the first, in declaration order, that no edge leads to.
    std::string start = program_->agent_order.front();
    if (graph_->node_count() > 0) {
        for (const std::string& name : program_->agent_order) {
            if (graph_->predecessors(AgentID{name}).empty()) {
                start = name;
                break;
            }
        }
    }
    LirnValue result = exec_graph_from(start, input, env);
    if (program_->log_settings.metrics) print_metrics();
    return result;
}

LirnValue Interpreter::take_return(LirnValue value) {
    returning_ = false;
    return value;
}

LirnValue Interpreter::with_timeout(double seconds, const std::string& label, const std::function<LirnValue()>& body) {
    std::shared_ptr<const ExecutionControl> outer = control_;
    auto budget = std::make_shared<const ExecutionControl>(outer->child(seconds, label));
    struct Restore {
        Interpreter& self;
        std::shared_ptr<const ExecutionControl> saved;
        ~Restore() { self.control_ = std::move(saved); }
    } restore{*this, outer};
    control_ = budget;
    try {
        control_->check();
        LirnValue result = body();
        control_->check();
        return result;
    } catch (const ExecutionInterrupted& interrupted) {
        outer->check();  // an outer budget or a cancellation is not this budget's business
        control_ = outer;
        throw RaiseSignal{interrupted.what()};
    }
}

std::unique_lock<std::timed_mutex> Interpreter::native_lock() {
    return lock_interruptibly(runtime_->context.native_mutex, *control_);
}

static const char* level_prefix(LirnLogLevel level) {
    switch (level) {
        case LirnLogLevel::Debug: return "[debug]";
        case LirnLogLevel::Info: return "[lirn]";
        case LirnLogLevel::Warn: return "[warn]";
        case LirnLogLevel::Error: return "[error]";
    }
    return "[lirn]";
}

void Interpreter::log(LirnLogLevel level, const std::string& message) {
    const LogSettings& settings = program_->log_settings;
    if (settings.format == 3 || static_cast<int>(level) < settings.level) return;
    if (!program_->debug && level != LirnLogLevel::Error) return;
    std::string line;
    const char* prefix = level_prefix(level);
    if (settings.format == 1) {
        line = message;
    } else if (settings.format == 2) {
        line = "{\"level\":\"" + json_escape_str(prefix) + "\",\"msg\":\"" + json_escape_str(message) + "\"}";
    } else {
        line = std::string(prefix) + " " + message;
    }
    // One write per line: a status block drawn between the text and its newline would split it.
    line += '\n';
    if (settings.to_stdout || !settings.to_file) *out_ << line;
    if (settings.to_file && !settings.file.empty()) {
        std::lock_guard lock(runtime_->context.log_file_mutex);
        std::ofstream file(settings.file, std::ios::app);
        file << line;
    }
}

LogSink Interpreter::log_sink() {
    return [this](LirnLogLevel level, const std::string& message) { log(level, message); };
}

}  // namespace lirn
