// Workers with a FIFO queue of plain work and a priority queue of actor tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orchestration/graph_engine.h"
#include "parallel/actor.h"
#include "core/value.h"

namespace lirn {

// A task addressed to a named actor; copied into the queue on submission.
struct ScheduledTask {
    AgentID agent_id;
    LirnValue payload;
    int32_t priority = 0;     // larger runs first
    int32_t max_retries = 0;  // further attempts after a failed one
};

// Heap ordering: a ranks below b when its priority is smaller (max-heap on priority).
struct TaskPriority {
    bool operator()(const ScheduledTask& a, const ScheduledTask& b) const { return a.priority < b.priority; }
};

class IScheduler {
public:
    virtual ~IScheduler() = default;

    virtual void submit(const ScheduledTask& task) = 0;
    virtual LirnValue await_result(const AgentID& id) = 0;
    virtual void cancel(const AgentID& id) = 0;
    virtual size_t queue_depth() const = 0;
    virtual void start(unsigned long long workers) = 0;
    virtual void stop() = 0;
};

class Scheduler : public IScheduler {
public:
    // Verbose schedulers print their start and stop lines to `out`; actor
    // diagnostics always go to `err`. Parallel blocks use the quiet default.
    explicit Scheduler(bool verbose = false);
    Scheduler(bool verbose, std::ostream& out, std::ostream& err);
    ~Scheduler() override;

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Queues the task and replaces the name's result future with a fresh one.
    // Allowed while stopped: the task runs once workers exist.
    void submit(const ScheduledTask& task) override;
    // Waits for the name's latest submitted task. Throws std::runtime_error for
    // a name never submitted; an abandoned result re-raises std::future_error.
    LirnValue await_result(const AgentID& id) override;
    // Every queued and later task for the name is skipped and resolves to null.
    void cancel(const AgentID& id) override;
    size_t queue_depth() const override;
    // Lets up to `workers` run at once (0 means the hardware concurrency); a worker starts
    // as work is queued and ends when none is left. No-op while running.
    void start(unsigned long long workers) override;
    // Lets the workers drain both queues, then joins them; no-op while stopped.
    // Must not be called from one of this scheduler's own work items.
    void stop() override;

    // Queues plain work ahead of every actor task. Whatever `fn` throws is kept
    // in the future. Throws std::runtime_error "Scheduler is not running" when stopped.
    std::future<void> submit_work(std::function<void()> fn);
    // Fulfils the name's pending promise, if it has one.
    void resolve(const AgentID& id, LirnValue value);
    // Adds or replaces the actor that tasks for `id` are delivered to; safe at any time.
    void register_actor(const AgentID& id, std::shared_ptr<IActor> actor);

private:
    void worker_loop();
    void run_task(const ScheduledTask& task);
    void attempt_task(const ScheduledTask& task, IActor& actor);
    void start_worker();
    void add_workers_for_queued();
    void stop_workers();
    void write_line(std::ostream& stream, const std::string& line);

    const bool verbose_;
    std::ostream& out_;
    std::ostream& err_;

    std::atomic<bool> running_{false};
    // Serialises start and stop.
    std::mutex lifecycle_mutex_;
    // Workers run on threads of the shared pool (parallel/thread_pool.h); stopping waits for
    // each to leave its loop, as joining a thread of its own would.
    size_t live_workers_ = 0;
    // Of the live workers, those running an item; the others are about to take one or leave.
    size_t busy_workers_ = 0;
    size_t worker_limit_ = 0;
    std::condition_variable worker_ended_;

    mutable std::mutex mutex_;
    std::deque<std::packaged_task<void()>> work_;
    std::vector<ScheduledTask> heap_;
    std::unordered_map<std::string, std::shared_future<LirnValue>> results_;
    std::unordered_map<std::string, std::promise<LirnValue>> pending_;
    std::unordered_set<std::string> cancelled_;
    std::unordered_map<std::string, std::shared_ptr<IActor>> actors_;

    // Keeps lines from different workers whole.
    std::mutex output_mutex_;
};

}  // namespace lirn
