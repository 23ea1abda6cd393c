// Parallel blocks: branches forked from a snapshot of the forking fiber, run by a scheduler of
// the block's own on the process's pooled threads, and published back in source order.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "parallel/scheduler.h"
#include "orchestration/orchestrator.h"
#include "parallel/parallel_blocks.h"
#include "runtime/stack_guard.h"

namespace lirn {

// A branch's snapshot of the scopes of the fiber that forked it. The branch gets a view
// of each scope on its chain: an empty scope reading through to the original, which stays
// unchanged while the branch runs (its fiber waits for the block), and into which a
// binding is copied when the branch first looks it up or assigns it. A function in a copied
// value becomes one of the branch's own, with its own closure number, running in the branch's
// view of the scope it captured: a branch calls every function on its snapshot. One memo
// serves the whole branch, so scopes shared in the parent stay shared and cycles end.
class ForkCopier final : public ScopeCopier {
public:
    // `outer` is the forking fiber's own snapshot when it is itself a branch.
    ForkCopier(std::atomic<uint64_t>& counter, const ForkCopier* outer, FrameCollector& collector)
        : counter_(counter), outer_(outer), collector_(collector) {}

    LirnValue copy_in(const LirnValue& value) override {
        LirnValue copy = copy_value(value);
        finish();
        return copy;
    }

    EnvPtr view(const EnvPtr& source) {
        EnvPtr copy = view_of(source);
        finish();
        return copy;
    }

    // A view ending lets the memo go of it: one that is asked for again is made afresh, which
    // no one can tell apart.
    void view_gone(const Env* origin) override { views_.erase(origin); }

    // The branch is over: every view still alive takes all its bindings from its origin and
    // lets go of it, so nothing the branch made reads a scope its forker is about to change.
    void settle() {
        held_ = nullptr;  // the branch's globals may be gone
        for (;;) {
            std::vector<EnvPtr> open;
            for (const auto& [source, made] : views_) {
                if (made->origin()) open.push_back(made->share());
            }
            if (open.empty()) break;
            for (const EnvPtr& copy : open) take_all(*copy);
            finish();
        }
        views_.clear();
        slots_.clear();
    }

    void set_held(const Env* globals) { held_ = globals; }

private:
    // What the forking fiber sees for `source`: its own view when it has made one.
    EnvPtr seen(const EnvPtr& source) const {
        EnvPtr outer = outer_ ? outer_->seen(source) : source;
        if (auto found = views_.find(outer.get()); found != views_.end()) return found->second->share();
        return outer;
    }

    EnvPtr made_view(const Env* source) const {
        auto found = views_.find(source);
        return found == views_.end() ? nullptr : found->second->share();
    }

    // Views are made from the farthest missing scope inwards, in a loop, so a long chain of
    // frames is not followed by recursion.
    EnvPtr view_of(const EnvPtr& source) {
        std::vector<EnvPtr> missing;
        EnvPtr above;
        for (EnvPtr scope = outer_ ? outer_->seen(source) : source; scope;
             scope = outer_ ? outer_->seen(scope->parent) : scope->parent) {
            if ((above = made_view(scope.get()))) break;
            missing.push_back(scope);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            EnvPtr copy = Env::make();
            copy->parent = std::move(above);
            copy->view(*it, this);
            views_[it->get()] = copy.get();
            if ((*it)->result.made()) unfilled_.push_back(copy);
            above = std::move(copy);
        }
        return above;
    }

    LirnValue copy_value(const LirnValue& value) {
        LirnValue copy = value;
        if (holds_function(copy)) rebind(copy);
        return copy;
    }

    // Result slots are filled here rather than as views are made, since filling one may make
    // more views; functions copied meanwhile have their scopes watched for cycles.
    void finish() {
        if (finishing_) return;
        finishing_ = true;
        while (!unfilled_.empty()) {
            EnvPtr copy = std::move(unfilled_.back());
            unfilled_.pop_back();
            const LirnValue* made = &copy->origin()->result.peek();
            std::shared_ptr<LirnValue> slot;
            if (auto found = slots_.find(made); found != slots_.end()) slot = found->second.lock();
            if (!slot) {
                slot = std::make_shared<LirnValue>(copy_value(*made));
                slots_[made] = slot;
            }
            copy->result = std::move(slot);
        }
        finishing_ = false;
        for (EnvPtr& scope : captured_) collector_.watch(scope, held_);
        captured_.clear();
    }

    void take_all(Env& copy) {
        for (const Env* from = copy.origin(); from; from = from->origin()) {
            from->each_binding([&](std::string_view name, const LirnValue& value) {
                if (!copy.holds(name)) copy.set(name, copy_value(value));
            });
        }
        copy.drop_origin();
    }

    // Only the containers on the way to a function are written, so everything else stays
    // shared with the parent.
    void rebind(LirnValue& value) {
        if (value.is_list()) {
            for (LirnValue& item : value.mut_items()) {
                if (holds_function(item)) rebind(item);
            }
            return;
        }
        if (const FunctionRecord* record = value.function()) {
            FunctionRecord copied{record->node, nullptr, record->closure_id, record->arrow};
            if (value.bare_function()) {
                copied.closure_id = renumber(static_cast<double>(record->closure_id));
                copied.scope = scope_view(record->scope);
                value = LirnValue::make_function(std::move(copied));
                return;
            }
            LirnValue::DictEntries entries = value.entries();
            LirnValue& id = entries["__closure_id__"];
            if (id.is_number()) {
                copied.closure_id = renumber(id.number());
                id.set_number(static_cast<double>(copied.closure_id));
            }
            copied.scope = scope_view(record->scope);
            value = LirnValue::make_function(std::move(entries), std::move(copied));
        }
        for (auto& [key, entry] : value.mut_entries()) {
            if (holds_function(entry)) rebind(entry);
        }
    }

    // The branch's view of a scope a function captured, watched for cycles once made.
    EnvPtr scope_view(const EnvPtr& scope) {
        EnvPtr view = scope ? view_of(scope) : nullptr;
        if (view) captured_.push_back(view);
        return view;
    }

    static bool holds_function(const LirnValue& value) {
        if (value.is_list()) return std::any_of(value.items().begin(), value.items().end(), holds_function);
        if (!value.is_dict()) return false;
        if (value.function()) return true;
        return std::any_of(value.entries().begin(), value.entries().end(),
                           [](const auto& entry) { return holds_function(entry.second); });
    }

    // A closure keeps one number in the branch however many values name it.
    uint64_t renumber(double old_id) {
        auto [it, fresh] = ids_.try_emplace(old_id, 0);
        if (fresh) it->second = counter_.fetch_add(1);
        return it->second;
    }

    std::atomic<uint64_t>& counter_;
    const ForkCopier* outer_;
    FrameCollector& collector_;
    const Env* held_ = nullptr;
    bool finishing_ = false;
    std::unordered_map<double, uint64_t> ids_;
    // Views by the scope they read (as the forker sees it). Not held: a view tells the memo when
    // it ends (view_gone), so one that nothing holds goes, with what it copied in.
    std::unordered_map<const Env*, Env*> views_;
    std::vector<EnvPtr> unfilled_;
    std::unordered_map<const LirnValue*, std::weak_ptr<LirnValue>> slots_;
    std::vector<EnvPtr> captured_;
};

namespace {

struct ParallelBranch {
    std::unique_ptr<Fiber> fiber;
    std::shared_ptr<ForkCopier> snapshot;
    std::unique_ptr<Orchestrator> orchestrator;
    EnvPtr scope;
    LirnValue input;  // the pipeline's input, on the branch's snapshot
    LirnValue result;
    std::exception_ptr error;
    std::ostringstream output;
    std::ostringstream diagnostics;
    bool released = false;
};

// Each level starts threads of its own; a script recursing through parallel
// blocks must not be able to start them without end.
constexpr int kMaxParallelNesting = 8;

// A branch's spans sit under its parallel block, on a lane of their own.
TraceContext branch_trace(const TraceContext& parent, SpanId block_span, size_t index) {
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
    // Asked once: the platform reads a file to answer.
    static const size_t hardware = std::thread::hardware_concurrency();
    return std::min(configured > 0 ? configured : std::clamp<size_t>(hardware, 2, 8), branches);
}

// A branch on a snapshot of the forking fiber's scopes: its fiber, its view of `env` and its
// copy of `input`, on the same snapshot, so functions it carries run on the branch's copies of
// their scopes; and its orchestrator, with the forker's task outputs copied in.
std::unique_ptr<ParallelBranch> fork_branch(const Orchestrator& parent, const EnvPtr& env, const LirnValue& input) {
    const Fiber& fiber = parent.fiber();
    auto branch = std::make_unique<ParallelBranch>();
    branch->fiber = fiber.fork();
    branch->snapshot = std::make_shared<ForkCopier>(fiber.runtime().closure_counter, fiber.snapshot(),
                                                    branch->fiber->frame_collector());
    ForkCopier& snapshot = *branch->snapshot;
    EnvPtr globals = snapshot.view(fiber.globals());
    snapshot.set_held(globals.get());
    branch->fiber->attach_snapshot(branch->snapshot, std::move(globals));
    branch->scope = snapshot.view(env);
    branch->input = snapshot.copy_in(input);
    branch->orchestrator = parent.fork(*branch->fiber, snapshot);
    return branch;
}

}  // namespace

LirnValue run_parallel(Orchestrator& parent, const LirnNodeList& nodes, const EnvPtr& env, bool pipeline,
                       const LirnValue& input) {
    Fiber& fiber = parent.fiber();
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
    if (fiber.parallel_depth() >= kMaxParallelNesting) {
        throw RaiseSignal{"ParallelError: parallel blocks nested more than " + std::to_string(kMaxParallelNesting) +
                          " deep"};
    }
    auto sibling_failed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<size_t> first_failure{count};
    SpanScope block_span(fiber.trace(), pipeline ? "parallel pipeline" : "parallel", "parallel",
                         nodes.items[0] ? nodes.items[0]->line : 0);

    // Filled slot by slot as branches are forked; a slot is written before its branch is queued.
    std::vector<std::unique_ptr<ParallelBranch>> branches(count);
    auto fork_into = [&](size_t i) {
        std::unique_ptr<ParallelBranch> branch = fork_branch(parent, env, input);
        auto control = std::make_shared<ExecutionControl>(fiber.control());
        control->sibling_failed.push_back(sibling_failed);
        Fiber& worker = *branch->fiber;
        worker.set_control(std::move(control));
        worker.set_output(branch->output);
        worker.set_diagnostics(branch->diagnostics);
        worker.trace() = branch_trace(fiber.trace(), block_span.id(), i);
        branches[i] = std::move(branch);
    };

    // A finished branch keeps only what publication reads: its result, output, task journal and
    // arenas. Its snapshot of the parent's scopes goes, with the cycles its functions close in it,
    // so a block of thousands of branches never holds thousands of snapshots; the views that
    // publication still reaches stop reading the parent's scopes.
    auto release_snapshot = [](ParallelBranch& branch) {
        if (branch.released) return;
        branch.released = true;
        branch.orchestrator->release_copied_outputs();
        branch.scope.reset();
        branch.input = LirnValue();
        branch.fiber->release_branch_state();
        branch.snapshot->settle();
    };

    auto run_branch = [&](size_t i) {
        StackGuard stack_guard;
        ParallelBranch& branch = *branches[i];
        Fiber& worker = *branch.fiber;
        const LirnNode* node = nodes.items[i];
        SpanScope span(worker.trace(), worker.trace().lane, "branch", node ? node->line : 0);
        try {
            worker.control().check();
            if (pipeline) {
                branch.scope->set("__input__", branch.input);
                branch.scope->set("__pipeline_input__", branch.input);
                const AgentDef* agent = node && node->type == NODE_IDENT ? worker.find_agent(node->as.ident.name) : nullptr;
                if (agent) {
                    branch.result = worker.take_return(branch.orchestrator->exec_agent(*agent, branch.input, branch.scope));
                } else {
                    if (node && node->type == NODE_TASK_CALL && node->as.task_call.args.count == 0) {
                        branch.scope->set("flow.input", branch.input);
                    }
                    branch.result = worker.eval(node, branch.scope);
                }
            } else {
                branch.result = worker.exec_stmt(node, branch.scope);
            }
            worker.control().check();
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
        const size_t workers = worker_count(count, fiber.runtime().branch_workers);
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
                        fiber.control().check();
                    }
                    // Freed here, on the thread that made it: freed on a worker, every snapshot
                    // contended for the heap with the next fork and made forking several times slower.
                    release_snapshot(*branches[i - window]);
                }
                fiber.control().check();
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
    // Every branch is done with the parent's scopes before the parent changes one.
    for (const auto& branch : branches) {
        if (branch) release_snapshot(*branch);
    }

    for (const auto& branch : branches) {
        if (!branch) continue;
        fiber.out() << branch->output.str();
        fiber.err() << branch->diagnostics.str();
    }
    if (interrupted) std::rethrow_exception(interrupted);
    fiber.control().check();
    if (first_failure.load() < count) std::rethrow_exception(branches[first_failure.load()]->error);

    for (size_t i = 0; i < count; ++i) {
        ParallelBranch& branch = *branches[i];
        fiber.adopt_branch(*branch.fiber);
        const LirnNode* node = nodes.items[i];
        if (!pipeline && node->type == NODE_ASSIGN) env->assign(node->as.assign.name, branch.result);
        parent.publish_branch(*branch.orchestrator);
    }
    return branches.back()->result;
}

}  // namespace lirn
