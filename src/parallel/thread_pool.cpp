// Threads that outlive the schedulers they serve.
#include "parallel/thread_pool.h"

#include <pthread.h>

namespace lirn {

namespace {

ThreadPool* current_pool = nullptr;

}  // namespace

ThreadPool& ThreadPool::shared() {
    // Never destroyed: at exit its threads wait for work, and nothing runs on them.
    static const bool made = [] {
        current_pool = new ThreadPool;
        // The fork child's copy of the pool's lock may be held and its threads do not exist.
        pthread_atfork(nullptr, nullptr, [] { current_pool = new ThreadPool; });
        return true;
    }();
    (void)made;
    return *current_pool;
}

void ThreadPool::run(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    join_retired();
    if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->job = std::move(job);
        worker->wake.notify_one();
        return;
    }
    Worker& worker = workers_.emplace_back();
    worker.job = std::move(job);
    try {
        worker.thread = std::thread([this, &worker] { serve(worker); });
    } catch (...) {
        workers_.pop_back();
        throw;
    }
}

void ThreadPool::serve(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::function<void()> job = std::move(worker.job);
        worker.job = nullptr;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        if (idle_.size() >= kMaxIdle) {
            retired_.push_back(&worker);
            return;
        }
        idle_.push_back(&worker);
        worker.wake.wait(lock, [&worker] { return static_cast<bool>(worker.job); });
    }
}

// Called with the lock held; a retired thread has nothing left to do but return.
void ThreadPool::join_retired() {
    for (Worker* worker : retired_) {
        worker->thread.join();
        workers_.remove_if([worker](const Worker& kept) { return &kept == worker; });
    }
    retired_.clear();
}

}  // namespace lirn
