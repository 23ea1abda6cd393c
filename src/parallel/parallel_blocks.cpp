// Parallel blocks: branches forked from a snapshot of the interpreter, run on a
// private worker pool, and published back in source order.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "parallel/scheduler.h"
#include "runtime/interpreter.h"
#include "runtime/stack_guard.h"

namespace lirn {

namespace {

const LirnNode* node_of(const LirnValue& id) {
    return reinterpret_cast<const LirnNode*>(saturating_cast<uintptr_t>(id.number()));
}

bool is_closure(const LirnValue& value) {
    const LirnValue* marker = value.find("__func__");
    return marker && marker->kind() == LirnValue::Kind::String && marker->s() == "func" && value.find("__closure_id__");
}

// Calls `visit(id, scope, closure value)` once for every closure of `closures` that the
// roots reach, directly or through the scopes of closures already reached.
template <typename Visit>
void for_each_reachable_closure(const std::unordered_map<uint64_t, EnvPtr>& closures,
                                std::vector<const LirnValue*> values, Visit&& visit) {
    std::unordered_set<uint64_t> seen_ids;
    std::unordered_set<const Env*> seen_envs;
    std::vector<const Env*> envs;
    while (!values.empty() || !envs.empty()) {
        if (!envs.empty()) {
            const Env* scope = envs.back();
            envs.pop_back();
            for (; scope && seen_envs.insert(scope).second; scope = scope->parent.get()) {
                for (const auto& [name, bound] : scope->vars) values.push_back(&bound);
            }
            continue;
        }
        const LirnValue* current = values.back();
        values.pop_back();
        if (current->kind() == LirnValue::Kind::List) {
            for (const LirnValue& item : current->items()) values.push_back(&item);
        } else if (current->kind() == LirnValue::Kind::Dict) {
            if (is_closure(*current)) {
                uint64_t id = saturating_cast<uint64_t>(current->find("__closure_id__")->number());
                auto found = closures.find(id);
                if (seen_ids.insert(id).second && found != closures.end()) {
                    visit(id, found->second, *current);
                    envs.push_back(found->second.get());
                }
            }
            for (const auto& [key, entry] : current->entries()) values.push_back(&entry);
        }
    }
}

// Deep copies of scopes and values for one fork. One memo serves the whole fork,
// so scopes shared in the parent stay shared in the branch and cycles end.
class ForkCopier {
public:
    explicit ForkCopier(const std::unordered_map<uint64_t, uint64_t>& renumbered) : renumbered_(renumbered) {}

    LirnValue copy_value(const LirnValue& value) {
        LirnValue copy = value;
        renumber(copy);
        return copy;
    }

    EnvPtr copy_env(const EnvPtr& source) {
        if (!source) return nullptr;
        auto found = envs_.find(source.get());
        if (found != envs_.end()) return found->second;
        auto copy = std::make_shared<Env>();
        envs_[source.get()] = copy;
        copy->parent = copy_env(source->parent);
        if (source->result.made()) {  // an unmade slot stays unmade: the copy makes its own when used
            auto slot = slots_.find(source->result.get());
            if (slot == slots_.end()) {
                slot = slots_.emplace(source->result.get(), std::make_shared<LirnValue>(copy_value(*source->result))).first;
            }
            copy->result = slot->second;
        }
        copy->vars.reserve(source->vars.size());
        for (const auto& [name, value] : source->vars) copy->vars.emplace(name, copy_value(value));
        return copy;
    }

private:
    // Points closures at their branch copies. Only the containers on the way to such
    // a closure are written, so everything else stays shared with the parent.
    void renumber(LirnValue& value) {
        if (!holds_renumbered(value)) return;
        if (value.is_list()) {
            for (LirnValue& item : value.mut_items()) renumber(item);
            return;
        }
        if (is_closure(value)) {
            LirnValue& id = value.mut_entries()["__closure_id__"];
            auto it = renumbered_.find(saturating_cast<uint64_t>(id.number()));
            if (it != renumbered_.end()) id.set_number(static_cast<double>(it->second));
        }
        for (auto& [key, entry] : value.mut_entries()) renumber(entry);
    }

    bool holds_renumbered(const LirnValue& value) const {
        if (value.is_list()) {
            return std::any_of(value.items().begin(), value.items().end(),
                               [this](const LirnValue& item) { return holds_renumbered(item); });
        }
        if (!value.is_dict()) return false;
        if (is_closure(value) && renumbered_.count(saturating_cast<uint64_t>(value.find("__closure_id__")->number()))) {
            return true;
        }
        return std::any_of(value.entries().begin(), value.entries().end(),
                           [this](const auto& entry) { return holds_renumbered(entry.second); });
    }

    const std::unordered_map<uint64_t, uint64_t>& renumbered_;
    std::unordered_map<const Env*, EnvPtr> envs_;
    std::unordered_map<const LirnValue*, std::shared_ptr<LirnValue>> slots_;
};

struct ParallelBranch {
    std::unique_ptr<Interpreter> interpreter;
    EnvPtr scope;
    LirnValue result;
    std::exception_ptr error;
    std::ostringstream output;
    std::ostringstream diagnostics;
};

// Each level starts threads of its own; a script recursing through parallel
// blocks must not be able to start them without end.
constexpr int kMaxParallelNesting = 8;

// A branch's spans sit under its parallel block, on a lane of their own.
TraceContext branch_trace(const TraceContext& parent, const std::string& block_span, size_t index) {
    TraceContext context = parent;
    context.parent = block_span;
    std::string number = std::to_string(index + 1);
    context.lane = parent.lane == "main" ? "branch " + number : parent.lane + "." + number;
    context.last_error.clear();
    return context;
}

// A script error leaving a branch takes the branch's line along; one from a branch nested
// deeper already has the innermost line.
std::exception_ptr with_branch_line(std::exception_ptr error, const LirnNode* node) {
    try {
        std::rethrow_exception(error);
    } catch (const RaiseSignal& raised) {
        if (raised.branch_line > 0 || !node || node->line <= 0) return error;
        return std::make_exception_ptr(RaiseSignal{raised.message, node->line});
    } catch (...) {
        return error;
    }
}

// The host's setting when it made one, else a number following the processors.
size_t worker_count(size_t branches, size_t configured) {
    size_t hardware = std::thread::hardware_concurrency();
    return std::min(configured > 0 ? configured : std::clamp<size_t>(hardware, 2, 8), branches);
}

}  // namespace

std::unique_ptr<Interpreter> Interpreter::fork_branch(const EnvPtr& env, EnvPtr& branch_scope) {
    auto branch = std::make_unique<Interpreter>();
    // Shared with the whole family.
    branch->context_ = context_;
    branch->providers_ = providers_;
    branch->provider_locks_ = provider_locks_;
    branch->model_calls_ = model_calls_;
    branch->cancelled_ = cancelled_;
    branch->closure_counter_ = closure_counter_;
    branch->sessions_ = sessions_;
    branch->control_ = control_;
    // Copied settings and registries.
    branch->debug_ = debug_;
    branch->strict_ = strict_;
    branch->log_settings_ = log_settings_;
    branch->flow_delay_ = flow_delay_;
    branch->flow_timeout_ = flow_timeout_;
    branch->source_path_ = source_path_;
    branch->source_lines_ = source_lines_;
    branch->agents_ = agents_;
    branch->agent_order_ = agent_order_;
    branch->imported_files_ = imported_files_;
    branch->global_main_ = global_main_;
    branch->graph_ = graph_;
    branch->retry_counts_ = retry_counts_;
    branch->output_format_ = output_format_;
    branch->function_nodes_ = function_nodes_;
    branch->parallel_depth_ = parallel_depth_ + 1;
    branch->branch_workers_ = branch_workers_;

    std::unordered_map<uint64_t, uint64_t> renumbered;
    renumbered.reserve(closures_.size());
    for (const auto& [id, scope] : closures_) renumbered[id] = closure_counter_->fetch_add(1);
    ForkCopier copier(renumbered);
    branch->globals_ = copier.copy_env(globals_);
    branch_scope = copier.copy_env(env);
    branch->closures_.reserve(closures_.size());
    for (const auto& [id, scope] : closures_) branch->closures_[renumbered[id]] = copier.copy_env(scope);
    for (const auto& [name, value] : task_cache_) branch->task_cache_[name] = copier.copy_value(value);

    // Frames refer to the branch's own registry entries, so tasks can be called from a branch.
    auto own_agent = [&](const AgentDef* agent) -> const AgentDef* {
        return agent ? branch->find_agent(agent->name) : nullptr;
    };
    for (const TaskFrame& frame : frames_) {
        TaskFrame copy{own_agent(frame.agent), {}};
        for (const auto& [task, value] : frame.outputs) copy.outputs[task] = copier.copy_value(value);
        branch->frames_.push_back(std::move(copy));
    }
    branch->current_agent_ = own_agent(current_agent_);
    return branch;
}

void Interpreter::import_branch_closures(Interpreter& branch, const LirnValue& value) {
    for_each_reachable_closure(branch.closures_, {&value}, [&](uint64_t id, const EnvPtr& scope, const LirnValue& closure) {
        closures_[id] = scope;
        const LirnValue* node = closure.find("__node__");
        if (node && branch.function_nodes_.count(node_of(*node))) function_nodes_.insert(node_of(*node));
    });
}

LirnValue Interpreter::exec_parallel(const LirnNodeList& nodes, const EnvPtr& env, bool pipeline,
                                     const LirnValue& input) {
    const size_t count = static_cast<size_t>(std::max(nodes.count, 0));
    if (count == 0) return pipeline ? input : LirnValue();
    if (!pipeline) {
        for (size_t i = 0; i < count; ++i) {
            const LirnNode* node = nodes.items[i];
            if (!node || (node->type != NODE_ASSIGN && node->type != NODE_EXPR_STMT)) {
                throw RaiseSignal{"ParallelError: each branch must be an assignment or expression"};
            }
        }
    }
    if (parallel_depth_ >= kMaxParallelNesting) {
        throw RaiseSignal{"ParallelError: parallel blocks nested more than " + std::to_string(kMaxParallelNesting) +
                          " deep"};
    }
    auto sibling_failed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<size_t> first_failure{count};
    SpanScope block_span(trace_, pipeline ? "parallel pipeline" : "parallel", "parallel",
                          nodes.items[0] ? nodes.items[0]->line : 0);

    // Filled slot by slot as branches are forked; a slot is written before its branch is queued.
    std::vector<std::unique_ptr<ParallelBranch>> branches(count);
    auto fork_into = [&](size_t i) {
        auto branch = std::make_unique<ParallelBranch>();
        branch->interpreter = fork_branch(env, branch->scope);
        auto control = std::make_shared<ExecutionControl>(*control_);
        control->sibling_failed.push_back(sibling_failed);
        branch->interpreter->control_ = std::move(control);
        branch->interpreter->out_ = &branch->output;
        branch->interpreter->err_ = &branch->diagnostics;
        branch->interpreter->trace_ = branch_trace(trace_, block_span.id(), i);
        branches[i] = std::move(branch);
    };

    // A finished branch keeps only what publication reads: its result, output, task journal,
    // arenas and the closures those reach. Its snapshot of the parent's scopes goes, so a block
    // of thousands of branches never holds thousands of snapshots.
    auto release_snapshot = [](ParallelBranch& branch) {
        Interpreter& worker = *branch.interpreter;
        std::unordered_map<uint64_t, EnvPtr> kept;
        if (!branch.error) {
            std::vector<const LirnValue*> roots{&branch.result};
            for (const auto& [qualified, value] : worker.task_journal_) roots.push_back(&value);
            for_each_reachable_closure(worker.closures_, std::move(roots),
                                       [&](uint64_t id, const EnvPtr& scope, const LirnValue&) { kept[id] = scope; });
        }
        worker.closures_ = std::move(kept);
        worker.globals_.reset();
        worker.task_cache_.clear();
        worker.frames_.clear();
        branch.scope.reset();
    };

    auto run_branch = [&](size_t i) {
        StackGuard stack_guard;
        ParallelBranch& branch = *branches[i];
        Interpreter& worker = *branch.interpreter;
        const LirnNode* node = nodes.items[i];
        SpanScope span(worker.trace_, worker.trace_.lane, "branch", node ? node->line : 0);
        try {
            worker.control_->check();
            if (pipeline) {
                branch.scope->set("__input__", input);
                branch.scope->set("__pipeline_input__", input);
                const AgentDef* agent = node && node->type == NODE_IDENT ? worker.find_agent(node->as.ident.name) : nullptr;
                if (agent) {
                    branch.result = worker.take_return(worker.exec_agent(*agent, input, branch.scope));
                } else {
                    if (node && node->type == NODE_TASK_CALL && node->as.task_call.args.count == 0) {
                        branch.scope->set("flow.input", input);
                    }
                    branch.result = worker.eval(node, branch.scope);
                }
            } else {
                branch.result = worker.exec_stmt(node, branch.scope);
            }
            worker.control_->check();
        } catch (...) {
            branch.error = with_branch_line(std::current_exception(), node);
            span.fail(describe_failure(branch.error));
            size_t none = count;
            first_failure.compare_exchange_strong(none, i);
            sibling_failed->store(true);
        }
    };

    // Branches are forked on this thread as earlier ones finish, at most `window` ahead, and
    // the parent's deadline and cancellation are checked between forks. An interruption
    // while forking stops the branches already running and is raised once they have ended.
    std::exception_ptr interrupted;
    {
        const size_t workers = worker_count(count, branch_workers_);
        const size_t window = 2 * workers;
        Scheduler scheduler;
        scheduler.start(workers);
        std::vector<std::future<void>> futures;
        futures.reserve(count);
        try {
            // Once a branch has failed, the rest would stop at their first check: none is forked.
            for (size_t i = 0; i < count && !sibling_failed->load(); ++i) {
                if (i >= window) {
                    while (futures[i - window].wait_for(std::chrono::nanoseconds(kWaitSliceNs)) !=
                           std::future_status::ready) {
                        control_->check();
                    }
                    // Freed here, on the thread that made it: freed on a worker, every snapshot
                    // contended for the heap with the next fork and made forking several times slower.
                    release_snapshot(*branches[i - window]);
                }
                control_->check();
                fork_into(i);
                futures.push_back(scheduler.submit_work([&run_branch, i] { run_branch(i); }));
            }
        } catch (...) {
            interrupted = std::current_exception();
            sibling_failed->store(true);
        }
        for (std::future<void>& future : futures) future.get();
        scheduler.stop();
    }

    for (const auto& branch : branches) {
        if (!branch) continue;
        *out_ << branch->output.str();
        *err_ << branch->diagnostics.str();
    }
    if (interrupted) std::rethrow_exception(interrupted);
    control_->check();
    if (first_failure.load() < count) std::rethrow_exception(branches[first_failure.load()]->error);

    for (size_t i = 0; i < count; ++i) {
        ParallelBranch& branch = *branches[i];
        // Functions defined in a branch's f-strings live in its arenas; the parent may now hold them.
        std::vector<LirnArena*>& arenas = branch.interpreter->import_arenas_;
        import_arenas_.insert(import_arenas_.end(), arenas.begin(), arenas.end());
        arenas.clear();
        import_branch_closures(*branch.interpreter, branch.result);
        const LirnNode* node = nodes.items[i];
        if (!pipeline && node->type == NODE_ASSIGN) env->assign(node->as.assign.name, branch.result);
        for (const auto& [qualified, value] : branch.interpreter->task_journal_) {
            size_t dot = qualified.find('.');
            if (dot == std::string::npos) continue;
            const AgentDef* agent = find_agent(qualified.substr(0, dot));
            if (!agent) continue;
            import_branch_closures(*branch.interpreter, value);
            store_task_output(*agent, qualified.substr(dot + 1), value);
        }
    }
    return branches.back()->result;
}

}  // namespace lirn
