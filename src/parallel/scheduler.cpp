// Scheduler: workers, plain work with futures, actor tasks with retries.
#include "parallel/scheduler.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "core/signals.h"
#include "parallel/thread_pool.h"

namespace lirn {

namespace {

// Runs queued jobs and actor tasks on a pool of threads that share one mutex and one condition
// variable. A submission stores its entry under mutex_ and wakes a worker; worker_loop takes
// entries out under the lock and runs them with it released. An actor task goes through run_task,
// which looks up the cancel mark and the actor, and then attempt_task, which retries; the outcome
// reaches await_result through the promise that resolve fulfils. An actor has to be registered
// before a worker takes its task, or the task resolves to null.
constexpr std::chrono::milliseconds kRetryPauseStep{100};

}  // namespace

Scheduler::Scheduler(bool verbose) : Scheduler(verbose, std::cout, std::cerr) {}

Scheduler::Scheduler(bool verbose, std::ostream& out, std::ostream& err)
    : verbose_(verbose), out_(out), err_(err) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start(unsigned long long workers) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (running_.load()) return;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    running_.store(true);
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_limit_ = static_cast<size_t>(workers);
        add_workers_for_queued();
    } catch (...) {
        // The platform refused a thread: end the ones already started rather
        // than leave a half-started pool behind.
        stop_workers();
        throw;
    }
    if (verbose_) write_line(out_, "[Scheduler] started with " + std::to_string(workers) + " threads\n");
}

void Scheduler::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (!running_.load()) return;
    stop_workers();
    if (verbose_) write_line(out_, "[Scheduler] stopped\n");
}

// Called with mutex_ held.
void Scheduler::start_worker() {
    ThreadPool::shared().run([this] { worker_loop(); });
    ++live_workers_;
}

// Called with mutex_ held. A worker starts for each queued item no free worker is there to
// take, while fewer than the limit run; a block of small branches then keeps one or two
// threads busy, not the limit's worth.
// Another worker refused only leaves the queue to the ones there are.
void Scheduler::add_workers_for_queued() {
    try {
        while (live_workers_ < worker_limit_ && live_workers_ - busy_workers_ < work_.size() + heap_.size()) {
            start_worker();
        }
    } catch (const std::system_error&) {
        if (live_workers_ == 0) throw;
    }
}

void Scheduler::stop_workers() {
    std::unique_lock<std::mutex> lock(mutex_);
    running_.store(false);
    worker_ended_.wait(lock, [this] { return live_workers_ == 0; });
}

std::future<void> Scheduler::submit_work(std::function<void()> fn) {
    std::packaged_task<void()> job(std::move(fn));
    std::future<void> done = job.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_.load()) throw std::runtime_error("Scheduler is not running");
        work_.push_back(std::move(job));
        try {
            add_workers_for_queued();
        } catch (...) {
            // No worker would ever run it.
            work_.pop_back();
            throw;
        }
    }
    return done;
}

void Scheduler::submit(const ScheduledTask& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heap_.push_back(task);
        std::push_heap(heap_.begin(), heap_.end(), TaskPriority{});
        // Replacing the pending promise abandons the earlier one.
        std::promise<LirnValue> promise;
        results_[task.agent_id.name] = promise.get_future().share();
        pending_[task.agent_id.name] = std::move(promise);
        if (running_.load()) add_workers_for_queued();
    }
}

LirnValue Scheduler::await_result(const AgentID& id) {
    std::shared_future<LirnValue> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = results_.find(id.name);
        if (it == results_.end()) throw std::runtime_error("Scheduler: no result for agent '" + id.name + "'");
        result = it->second;
    }
    // Waits on a copy of the shared future with mutex_ released, because resolve needs that mutex
    // to deliver the value.
    return result.get();
}

void Scheduler::cancel(const AgentID& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The name stays in the set, and run_task reads it once per task, so a task already past that
    // check runs on.
    cancelled_.insert(id.name);
}

void Scheduler::resolve(const AgentID& id, LirnValue value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(id.name);
    if (it == pending_.end()) return;
    it->second.set_value(std::move(value));
    // Erasing the promise turns a second resolve for the name into a no-op; setting one promise
    // twice would throw.
    pending_.erase(it);
}

size_t Scheduler::queue_depth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heap_.size();
}

void Scheduler::register_actor(const AgentID& id, std::shared_ptr<IActor> actor) {
    std::lock_guard<std::mutex> lock(mutex_);
    actors_[id.name] = std::move(actor);
}

// A worker takes queued work until there is none, then gives its thread back to the pool;
// the next submission starts another. It counts itself out in the same hold of the lock in
// which it finds the queues empty, so a submission never counts on a worker that is leaving.
void Scheduler::worker_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Plain work always goes first.
        if (!work_.empty()) {
            std::packaged_task<void()> job = std::move(work_.front());
            work_.pop_front();
            ++busy_workers_;
            lock.unlock();
            job();  // a packaged task keeps whatever the work throws in its future
            lock.lock();
            --busy_workers_;
        } else if (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), TaskPriority{});
            ScheduledTask task = std::move(heap_.back());
            heap_.pop_back();
            ++busy_workers_;
            lock.unlock();
            run_task(task);
            lock.lock();
            --busy_workers_;
        } else {
            --live_workers_;
            // Told with the lock held: once stop sees no worker left, this one touches nothing.
            worker_ended_.notify_all();
            return;
        }
    }
}

void Scheduler::run_task(const ScheduledTask& task) {
    const std::string& name = task.agent_id.name;
    std::shared_ptr<IActor> actor;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled = cancelled_.count(name) != 0;
        auto it = actors_.find(name);
        // The copied shared_ptr keeps the actor alive during the run even if register_actor
        // replaces it meanwhile.
        if (!cancelled && it != actors_.end()) actor = it->second;
    }
    if (cancelled) {
        resolve(task.agent_id, LirnValue());
        return;
    }
    if (!actor) {
        write_line(err_, "[Scheduler] unknown agent '" + name + "'\n");
        resolve(task.agent_id, LirnValue());
        return;
    }
    try {
        attempt_task(task, *actor);
    } catch (...) {
        // Actor code failed outside an attempt (reading its state, say): the
        // worker lives on and the waiter still gets an answer.
        resolve(task.agent_id, LirnValue());
    }
}

void Scheduler::attempt_task(const ScheduledTask& task, IActor& actor) {
    const std::string& name = task.agent_id.name;
    // A negative budget would allow no attempt and leave the result unresolved forever.
    const int64_t max_retries = std::max<int32_t>(task.max_retries, 0);
    // With max_retries 2 there are up to three attempts, with pauses of 100 ms and 200 ms between
    // them and none after the last. The 64-bit counter can pass the largest int32_t budget without
    // overflow.
    for (int64_t failures = 0; failures <= max_retries;) {
        std::string error;
        try {
            LirnValue result = actor.handle(task.payload);
            // A flagged state is only reported; the result is still delivered and no retry
            // follows.
            if (actor.state() == kActorFlagged) {
                write_line(err_, "[Scheduler] agent '" + name + "' FLAGGED by validator\n");
            }
            resolve(task.agent_id, std::move(result));
            return;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (const RaiseSignal& raised) {
            error = raised.message;
        } catch (...) {
            error = "unknown error";
        }
        ++failures;
        write_line(err_, "[Scheduler] agent '" + name + "' failed (attempt " + std::to_string(failures) +
                             "): " + error + "\n");
        if (failures > max_retries) break;
        try {
            actor.recover();
        } catch (...) {
            // The next attempt shows whether the actor is still unusable.
        }
        std::this_thread::sleep_for(kRetryPauseStep * failures);
    }
    resolve(task.agent_id, LirnValue());
}

void Scheduler::write_line(std::ostream& stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(output_mutex_);
    stream << line << std::flush;
}

}  // namespace lirn
