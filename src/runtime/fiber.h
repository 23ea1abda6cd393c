// One thread of a run: the tree-walking evaluator and what it works on (its globals, deadline
// control, output, trace context and the scopes its functions captured). The fibers of one run
// share its Runtime (runtime/runtime_context.h) and its collected Program (runtime/program.h); a
// parallel branch runs on a fiber forked from the one running the block. What the evaluator
// does not do itself (agents and their tasks, pipelines, parallel and interop blocks) it hands to
// its host (runtime/fiber_host.h), which the layers above provide.
//
// The evaluator is implemented in runtime/: eval.cpp (expressions and the runner tables),
// statements.cpp, calls.cpp, method_calls.cpp, module_calls.cpp and fiber.cpp (the rest).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "frontend/ast.h"
#include "frontend/module_catalog.h"
#include "core/execution_control.h"
#include "core/provider_adapter.h"
#include "core/env.h"
#include "core/log.h"
#include "runtime/tree_symbols.h"
#include "runtime/frame_collector.h"
#include "runtime/program.h"
#include "runtime/runtime_context.h"
#include "runtime/stack_guard.h"
#include "core/signals.h"
#include "core/value.h"
#include "trace/tracer.h"

namespace lirn {

class FiberHost;
class ForkCopier;

// A run-time error at a known place of the script. what() is the bare message; the host
// decides how to show the place (file, line and the line's text).
struct LocatedError : std::runtime_error {
    LocatedError(const std::string& message, std::string file_name, int line_number, std::string text)
        : std::runtime_error(message), file(std::move(file_name)), line(line_number), source_line(std::move(text)) {}
    std::string file;
    int line;
    std::string source_line;  // empty when unknown
};

class Fiber {
public:
    // A fiber of the run that shares `runtime` and `program`.
    Fiber(std::shared_ptr<Runtime> runtime, std::shared_ptr<Program> program);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // A branch's fiber: the shared parts shared, the same deadline control, output and trace
    // context, one parallel block deeper. Its globals come with its snapshot.
    std::unique_ptr<Fiber> fork() const;
    // Gives a branch's fiber its snapshot of the forking fiber's scopes (parallel/parallel_blocks.cpp)
    // and its view of the forking fiber's globals, which the snapshot made.
    void attach_snapshot(std::shared_ptr<ForkCopier> snapshot, EnvPtr globals);
    // The scopes this fiber's functions captured, watched for cycles.
    FrameCollector& frame_collector() { return frame_collector_; }
    // Takes over what a finished branch made that outlives it: the trees of its f-string
    // functions and the scopes its functions captured.
    void adopt_branch(Fiber& branch);
    // Lets go of what a finished branch no longer needs: its globals and the cycles its
    // functions close in them.
    void release_branch_state();

    // ---- The host: the parts above the evaluator ----
    void set_host(FiberHost& host) { host_ = &host; }
    FiberHost& host() const { return *host_; }

    // ---- What the run shares ----
    Runtime& runtime() const { return *runtime_; }
    Program& program() const { return *program_; }
    const std::shared_ptr<Runtime>& shared_runtime() const { return runtime_; }
    const std::shared_ptr<Program>& shared_program() const { return program_; }
    const AgentDef* find_agent(std::string_view name) const;

    // ---- This fiber's own ----
    const EnvPtr& globals() const { return globals_; }
    const ExecutionControl& control() const { return *control_; }
    const std::shared_ptr<const ExecutionControl>& shared_control() const { return control_; }
    void set_control(std::shared_ptr<const ExecutionControl> control) { control_ = std::move(control); }
    std::ostream& out() const { return *out_; }
    std::ostream& err() const { return *err_; }
    void set_output(std::ostream& out) { out_ = &out; }
    void set_diagnostics(std::ostream& err) { err_ = &err; }
    TraceContext& trace() { return trace_; }
    int parallel_depth() const { return parallel_depth_; }
    ForkCopier* snapshot() const { return snapshot_.get(); }
    // Identifies this fiber to the SQL runtime (transactions it owns).
    uint64_t owner_id() const { return owner_id_; }

    // ---- Text forms (no fiber state) ----
    static std::string to_string(const LirnValue& value) { return lirn::to_string(value); }
    static std::string val_to_str(const LirnValue& value) { return lirn::val_to_str(value); }
    static LirnValue attr_of(const LirnValue& value, const std::string& name) { return lirn::attr_of(value, name); }

    // ---- Evaluation ----
    // How a node runs: see runtime/runners.h. `want` is false where a statement's value is dropped.
    using NodeRunner = LirnValue (*)(Fiber&, const LirnNode*, const EnvPtr&, bool want);
    struct Runners;  // the runners and the two tables of them (runtime/runners.h, eval.cpp)
    LirnValue eval(const LirnNode* node, const EnvPtr& env) {
        if (!node) return LirnValue();
        StackGuard::check();
        return value_runners_[node->exec](*this, node, env, true);
    }
    LirnValue exec_stmt(const LirnNode* node, const EnvPtr& env, bool want = true) {
        if (!node) return LirnValue();
        return statement_runners_[node->exec](*this, node, env, want);
    }
    // Runs the statements in order and gives the last one's value; stops at a `return`.
    LirnValue exec_body(const LirnNodeList& body, const EnvPtr& env, bool want = true);
    // A body's value once it has run: a `return` it met is over.
    LirnValue take_return(LirnValue value) {
        returning_ = false;
        return value;
    }
    // Whether a `return` has been met and not yet taken.
    bool returning() const { return returning_; }
    void drop_return() { returning_ = false; }
    std::vector<LirnValue> eval_args(const LirnNodeList& args, const EnvPtr& env);
    // Lexes and parses `text` as one expression and evaluates it; `parsed` tells whether there
    // was an expression to evaluate.
    LirnValue parse_and_eval(const std::string& text, const char* file_name, size_t arena_size, const EnvPtr& env,
                             bool& parsed);
    [[noreturn]] void runtime_error(const std::string& message, int line);

    // ---- Functions ----
    LirnValue define_function(const LirnNode* node, const EnvPtr& env, bool statement);
    // Calls `function` with argument values, one per parameter (else it returns Null).
    LirnValue apply_function(const LirnValue& function, std::vector<LirnValue> args);
    // The declaration of a function value this program made; null for anything else.
    const LirnNode* function_node(const LirnValue& function) const;
    // Runs `agent` with `input` as a call of it by name does: through the host.
    LirnValue invoke_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env);

    // ---- Module calls ----
    // `module->function(args)`; `line` is the call's, for strict errors.
    LirnValue eval_builtin_call(const std::string& module, const std::string& function,
                                const std::vector<LirnValue>& args, const EnvPtr& env, int32_t line);

    // ---- Budgets, locks, sessions ----
    LirnValue with_timeout(double seconds, const std::string& label, const std::function<LirnValue()>& body);
    std::unique_lock<std::timed_mutex> native_lock();
    // A new conversation session's id.
    std::string new_session();

    // ---- Logging ----
    void log(LirnLogLevel level, const std::string& message);
    void log(const std::string& message) { log(LirnLogLevel::Info, message); }
    LogSink log_sink();

private:
    // A fiber whose globals are given (a branch's view), not a new root with the built-ins.
    Fiber(std::shared_ptr<Runtime> runtime, std::shared_ptr<Program> program, EnvPtr globals);

    static const std::array<NodeRunner, EXEC_COUNT> value_runners_;
    static const std::array<NodeRunner, EXEC_COUNT> statement_runners_;

    // Evaluation pieces (eval.cpp, statements.cpp).
    LirnValue eval_fstring(const LirnNode* node, const EnvPtr& env);
    LirnValue eval_fstring_text(const LirnNode* node, const EnvPtr& env);
    LirnValue eval_attr(const LirnNode* node, const EnvPtr& env);
    LirnValue eval_task_call(const LirnNode* node, const EnvPtr& env);
    LirnValue exec_index_assign(const LirnNode* node, const EnvPtr& env);
    LirnValue exec_match(const LirnNode* node, const EnvPtr& env, bool want);
    LirnValue exec_try(const LirnNode* node, const EnvPtr& env, bool want);

    // Calls (calls.cpp).
    LirnValue make_function_value(const LirnNode* node, uint64_t closure_id, EnvPtr scope);
    LirnValue eval_call(const LirnNode* node, const EnvPtr& env);
    [[gnu::noinline]] LirnValue call_other(const LirnNode* node, const EnvPtr& env);
    LirnValue call_function(const LirnValue& function, const LirnNode* call, const EnvPtr& env);
    LirnValue call_record(const LirnValue& function, const FunctionRecord& record, const LirnNode* call,
                          const EnvPtr& env);
    LirnValue run_function_body(const LirnNode* fn, const EnvPtr& scope);
    LirnValue call_builtin(const std::string& name, const LirnNode* call, const EnvPtr& env, bool& handled);
    void write_print_value(const LirnValue& value);

    // Method calls (method_calls.cpp).
    LirnValue eval_method(const LirnNode* node, const EnvPtr& env, bool want = true);
    LirnValue write_list(MethodId id, LirnValue& list, std::span<LirnValue> args, bool want);
    LirnValue any_value_method(MethodId id, const LirnNode* node, const LirnValue& receiver, std::span<LirnValue> args,
                               const EnvPtr& env);

    // ---- Shared with every fiber of the run ----
    std::shared_ptr<Runtime> runtime_;
    // Written only while collecting, which a branch never does.
    std::shared_ptr<Program> program_;
    FiberHost* host_ = nullptr;

    // ---- This fiber's own ----
    std::ostream* out_;
    std::ostream* err_;
    TraceContext trace_;
    std::shared_ptr<const ExecutionControl> control_;
    // Set by `return` in statement position; every body runner stops when it
    // is set, and the function, agent or main that owns the body takes the value.
    bool returning_ = false;
    // How many parallel blocks enclose this fiber (a branch is one deeper than its parent).
    int parallel_depth_ = 0;
    // In a branch: its views of the forking fiber's scopes and the copies made for them.
    std::shared_ptr<ForkCopier> snapshot_;
    // Trees of text parsed while running (f-string holes) that defined functions, kept for them.
    std::vector<LirnArena*> kept_arenas_;
    // The scopes functions captured, searched now and then for cycles nothing reaches.
    FrameCollector frame_collector_;
    // Function values this fiber has made: an arena whose nodes a new one names is kept.
    uint64_t functions_made_ = 0;
    uint64_t owner_id_;

    EnvPtr globals_;
};

}  // namespace lirn
