// Threads that outlive the schedulers they serve: a parallel block starts a scheduler, and
// starting and ending its threads cost more than a block of small branches does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace lirn {

class ThreadPool {
public:
    // The process's pool. A child made by fork() gets a fresh one: the threads stay behind.
    static ThreadPool& shared();

    // Runs `job` at once on an idle thread, or on a new one when none is idle: a job never
    // waits behind another, so a worker waiting for a nested block's workers cannot hold them
    // up. Throws std::system_error when the platform refuses a thread. `job` must not throw.
    void run(std::function<void()> job);

    // Threads kept waiting for work; one finishing a job beyond these ends.
    static constexpr size_t kMaxIdle = 16;

private:
    struct Worker {
        std::condition_variable wake;
        std::function<void()> job;
        std::thread thread;
    };

    ThreadPool() = default;
    void serve(Worker& worker);
    void join_retired();

    std::mutex mutex_;
    std::list<Worker> workers_;
    std::vector<Worker*> idle_;
    std::vector<Worker*> retired_;
};

}  // namespace lirn
