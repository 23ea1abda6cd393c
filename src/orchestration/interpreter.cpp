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

// The control receives the same cancellation flag that the interpreter keeps, so setting the flag
// is seen by later checks. This needs cancelled_ to be declared before control_ in the class,
// because members are initialized in declaration order.
Interpreter::Interpreter()
    : out_(&std::cout),
      err_(&std::cerr),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      control_(std::make_shared<const ExecutionControl>(cancelled_)),
      graph_(std::make_shared<GraphEngine>()),
      closure_counter_(std::make_shared<std::atomic<uint64_t>>(1)),
      providers_(std::make_shared<std::unordered_map<std::string, ProviderPtr>>()),
      provider_locks_(std::make_shared<std::unordered_map<std::string, std::shared_ptr<std::timed_mutex>>>()),
      context_(std::make_shared<RuntimeContext>()),
      sessions_(std::make_shared<SessionMemory>()),
      owner_id_(next_owner_id.fetch_add(1)),
      globals_(std::make_shared<Env>()) {
    // These names are ordinary entries in the global scope, set before any program is collected.
    globals_->set("print", LirnValue::make_string("__builtin_print__"));
    globals_->set("typeof", LirnValue::make_string("__builtin_typeof__"));
    globals_->set("sleep", LirnValue::make_string("sleep"));
    globals_->set("null", LirnValue());
    globals_->set("true", LirnValue::make_bool(true));
    globals_->set("false", LirnValue::make_bool(false));
}

Interpreter::~Interpreter() {
    // The context is held through a shared pointer and may outlive this interpreter, so what the
    // SQL runtime keeps under this owner id has to be released explicitly.
    context_->sql->release_owner(owner_id_);
    // What only this interpreter held goes, with the cycles its functions close in the globals.
    globals_.reset();
    // Emptied before the collector runs, so references held by these containers no longer count
    // when it looks for what can go.
    task_cache_.clear();
    task_journal_.clear();
    frames_.clear();
    frame_collector_.collect(nullptr);
    // Freed after the globals, caches and frames are dropped, so anything in them that points into
    // an arena goes first.
    for (LirnArena* arena : import_arenas_) lirn_arena_free(arena);
}

std::string Interpreter::new_session() { return sessions_->create(); }

// The text always yields at least one line, and a trailing newline adds an empty last one:
// "a\nb\n" becomes "a", "b" and "". The lines are built in a new vector and then swapped in, so
// the old vector is never edited in place.
void Interpreter::set_source(const std::string& path, const std::string& text) {
    source_path_ = path;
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
    source_lines_ = std::move(lines);
}

// Nothing is printed here: the host shows the error once, with its place.
void Interpreter::runtime_error(const std::string& message, int line) {
    std::string text;
    if (source_lines_ && line > 0 && static_cast<size_t>(line) <= source_lines_->size()) {
        text = (*source_lines_)[static_cast<size_t>(line) - 1];
    }
    trace_.last_error = message;
    throw LocatedError(message, source_path_, line, std::move(text));
}

std::string canonical_path(const std::string& path);

// Prepares the control and the globals, collects the program's declarations, then executes the
// flow under its time budget. A raise that nothing caught leaves as std::runtime_error; other
// exceptions pass through unchanged.
LirnValue Interpreter::run(const LirnNode* program) {
    StackGuard stack_guard;
    *globals_->result = LirnValue();
    if (!program || program->type != NODE_PROGRAM) throw std::runtime_error("interpreter: expected PROGRAM node");
    // A fresh control drops any deadline left from earlier work but keeps the same cancellation
    // flag, so a cancellation already requested stops the run at the next line.
    control_ = std::make_shared<const ExecutionControl>(cancelled_);
    control_->check();
    returning_ = false;
    // An empty name or one starting with '<', such as "<condition>", does not stand for a file, so
    // it is not recorded.
    if (!source_path_.empty() && source_path_[0] != '<') imported_files_.insert(canonical_path(source_path_));
    trace_.file = source_path_;
    SpanScope span(trace_, "run " + source_path_, "run", 0);
    try {
        collect(program, globals_);
        // Set after collect(), so the host's input replaces any value collecting left under these
        // names.
        if (host_input_) {
            globals_->set("flow.input", *host_input_);
            globals_->set("__input__", *host_input_);
        }
        validate_delay(flow_delay_, "flow");
        return with_timeout(flow_timeout_, "flow", [&] {
            LirnValue result = exec_flow(globals_);
            // The delay runs inside the budget: 1 second of work and a 2 second delay use 3
            // seconds of the flow timeout.
            control_->sleep(flow_delay_);
            return result;
        });
    } catch (const RaiseSignal& raised) {
        span.fail(raised.message);
        std::string place =
            raised.branch_line > 0 ? " (parallel branch at line " + std::to_string(raised.branch_line) + ")" : "";
        throw std::runtime_error("uncaught raise: " + raised.message + place);
    }
}

// Invokes one named agent directly, without the main block, the graph walk or the flow delay, but
// still under the flow timeout.
LirnValue Interpreter::run_agent(const LirnNode* program, const std::string& agent, const LirnValue& input) {
    StackGuard stack_guard;
    try {
        collect_for_host(program);
        globals_->set("flow.input", input);
        globals_->set("__input__", input);
        const AgentDef* found = find_agent(agent);
        // This is not a RaiseSignal, so it reaches the host without the "uncaught raise" prefix.
        if (!found) throw std::runtime_error("agent '" + agent + "' is not declared");
        return with_timeout(flow_timeout_, "flow", [&] { return invoke_agent(*found, input, globals_); });
    } catch (const RaiseSignal& raised) {
        throw std::runtime_error("uncaught raise: " + raised.message);
    }
}

// Does the collecting part of run() without executing a flow, so the program's declarations are in
// place before the host picks an agent.
void Interpreter::collect_for_host(const LirnNode* program) {
    if (!program || program->type != NODE_PROGRAM) throw std::runtime_error("interpreter: expected PROGRAM node");
    control_ = std::make_shared<const ExecutionControl>(cancelled_);
    control_->check();
    if (!source_path_.empty() && source_path_[0] != '<') imported_files_.insert(canonical_path(source_path_));
    collect(program, globals_);
}

LirnValue Interpreter::exec_main(const LirnNode* block, const EnvPtr& env) {
    return exec_body(block->as.block.body, env);
}

// A global main block takes precedence and the agent graph is then not walked. Otherwise the walk
// starts at the entry agent.
LirnValue Interpreter::exec_flow(const EnvPtr& env) {
    SpanScope span(trace_, "flow", "flow", global_main_ ? global_main_->line : 0);
    if (global_main_) {
        log(LirnLogLevel::Info, "Executing global main");
        // A return can arrive in two ways: as a plain result with returning_ set, which
        // take_return() clears, or as a thrown ReturnSignal.
        try {
            return take_return(exec_main(global_main_, env));
        } catch (ReturnSignal& signal) {
            return std::move(signal.value);
        }
    }
    // With no agents there is no first name for front() to give, so the flow ends here with null.
    if (agents_.empty()) {
        log(LirnLogLevel::Warn, "No agents defined");
        return LirnValue();
    }
    LirnValue input = env->get("flow.input");
    // The entry agent is the first, in declaration order, that no edge leads to.
    std::string start = agent_order_.front();
    if (graph_->node_count() > 0) {
        // With agents declared B, A and the edge A->B, B has a predecessor and A is chosen. An
        // agent outside the graph has none and can be chosen too. If each agent has a predecessor,
        // as in a full cycle, the first declared one stays.
        for (const std::string& name : agent_order_) {
            if (graph_->predecessors(AgentID{name}).empty()) {
                start = name;
                break;
            }
        }
    }
    LirnValue result = exec_graph_from(start, input, env);
    if (log_settings_.metrics) print_metrics();
    return result;
}

// Clears the pending return at the boundary where its value is delivered, so the flag does not
// carry over into the caller's statements.
LirnValue Interpreter::take_return(LirnValue value) {
    returning_ = false;
    return value;
}

// Runs the body under a child of the current control and turns this budget's own expiry into a
// raise. With 1 second nested in 5, running out at 1 second raises from the inner call; once the
// outer deadline has passed too, the interruption travels on to the outer call.
LirnValue Interpreter::with_timeout(double seconds, const std::string& label, const std::function<LirnValue()>& body) {
    std::shared_ptr<const ExecutionControl> outer = control_;
    auto budget = std::make_shared<const ExecutionControl>(outer->child(seconds, label));
    // Puts the previous control back on every way out, including exceptions the catch below does
    // not handle.
    struct Restore {
        Interpreter& self;
        std::shared_ptr<const ExecutionControl> saved;
        ~Restore() { self.control_ = std::move(saved); }
    } restore{*this, outer};
    control_ = budget;
    try {
        control_->check();
        LirnValue result = body();
        // A body that finishes without noticing its deadline has still overrun, so its result is
        // discarded here.
        control_->check();
        return result;
    } catch (const ExecutionInterrupted& interrupted) {
        outer->check();  // an outer budget or a cancellation is not this budget's business
        control_ = outer;
        // As a RaiseSignal the timeout becomes an ordinary script error, which an
        // ExecutionInterrupted is not.
        throw RaiseSignal{interrupted.what()};
    }
}

// Waits under the control in force at the call, so the innermost budget or a cancellation can end
// the wait.
std::unique_lock<std::timed_mutex> Interpreter::native_lock() {
    return lock_interruptibly(context_->native_mutex, *control_);
}

static const char* level_prefix(LirnLogLevel level) {
    switch (level) {
        case LirnLogLevel::Debug: return "[debug]";
        case LirnLogLevel::Info: return "[lirn]";
        case LirnLogLevel::Warn: return "[warn]";
        case LirnLogLevel::Error: return "[error]";
    }
    // Reached only for a value outside the listed levels, since the switch has no default.
    return "[lirn]";
}

void Interpreter::log(LirnLogLevel level, const std::string& message) {
    const LogSettings& settings = log_settings_;
    // Format 3 silences all levels, errors included. The comparison relies on level values rising
    // with severity.
    if (settings.format == 3 || static_cast<int>(level) < settings.level) return;
    // Without debug mode only errors get through, whatever the configured level.
    if (!debug_ && level != LirnLogLevel::Error) return;
    std::string line;
    const char* prefix = level_prefix(level);
    // For an Info message "hi", format 1 gives hi, format 2 gives {"level":"[lirn]","msg":"hi"},
    // and other formats give [lirn] hi.
    if (settings.format == 1) {
        line = message;
    } else if (settings.format == 2) {
        line = "{\"level\":\"" + json_escape_str(prefix) + "\",\"msg\":\"" + json_escape_str(message) + "\"}";
    } else {
        line = std::string(prefix) + " " + message;
    }
    // One write per line: a status block drawn between the text and its newline would split it.
    line += '\n';
    // With neither target chosen, the line still goes to the output stream.
    if (settings.to_stdout || !settings.to_file) *out_ << line;
    if (settings.to_file && !settings.file.empty()) {
        // The mutex belongs to the context, so interpreters sharing one take turns. The file is
        // declared after the lock and is therefore flushed and closed before the lock is released.
        std::lock_guard lock(context_->log_file_mutex);
        std::ofstream file(settings.file, std::ios::app);
        file << line;
    }
}

LogSink Interpreter::log_sink() {
    // The sink captures `this`, so it must not be called after the interpreter is destroyed.
    return [this](LirnLogLevel level, const std::string& message) { log(level, message); };
}

}  // namespace lirn
