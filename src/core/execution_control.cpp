// Deadlines and cancellation.
#include "core/execution_control.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

namespace lirn {

namespace {

// One thread for the whole process, sleeping until the nearest registered deadline and
// ringing every alarm that is due. Started by the first alarm.
class DeadlineTimer {
public:
    // Never destroyed: its detached thread may still be waiting while the process exits.
    static DeadlineTimer& instance() {
        static DeadlineTimer* timer = new DeadlineTimer;
        return *timer;
    }

    void add(DeadlineAlarm* alarm) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        bool earliest = pending_.empty() || alarm->at < pending_.begin()->first;
        pending_.emplace(alarm->at, alarm);
        if (earliest) wake_.notify_one();
    }

    void remove(DeadlineAlarm* alarm) {
        std::lock_guard lock(mutex_);
        auto [first, last] = pending_.equal_range(alarm->at);
        for (auto it = first; it != last; ++it) {
            if (it->second == alarm) {
                pending_.erase(it);
                return;
            }
        }
    }

private:
    DeadlineTimer() = default;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto next = pending_.begin();
            int64_t now = ExecutionControl::now_ns();
            if (next->first <= now) {
                next->second->rang.store(true, std::memory_order_release);
                pending_.erase(next);
                continue;
            }
            wake_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next->first)));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<int64_t, DeadlineAlarm*> pending_;  // rung alarms leave it
    bool started_ = false;
};

}  // namespace

std::shared_ptr<DeadlineAlarm> DeadlineAlarm::set(int64_t when) {
    auto alarm = std::make_shared<DeadlineAlarm>(when);
    if (when <= ExecutionControl::now_ns()) {
        alarm->rang.store(true, std::memory_order_relaxed);
    } else {
        DeadlineTimer::instance().add(alarm.get());
    }
    return alarm;
}

// Under the timer's lock, so the timer thread never touches an alarm being destroyed.
DeadlineAlarm::~DeadlineAlarm() { DeadlineTimer::instance().remove(this); }

int64_t ExecutionControl::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ExecutionControl::check_slow() const {
    if (cancelled && cancelled->load(std::memory_order_acquire)) {
        throw ExecutionInterrupted("CancelledError: execution cancelled");
    }
    for (const CancelFlag& flag : sibling_failed) {
        if (flag && flag->load(std::memory_order_acquire)) {
            throw ExecutionInterrupted("CancelledError: parallel sibling failed");
        }
    }
    if (deadline != kNoDeadline && now_ns() >= deadline) {
        throw ExecutionInterrupted("TimeoutError: " + label + " deadline exceeded");
    }
}

ExecutionControl ExecutionControl::child(double seconds, const std::string& child_label) const {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::runtime_error(child_label + ": timeout must be finite and non-negative");
    }
    ExecutionControl copy = *this;
    if (seconds > 0) {
        int64_t now = now_ns();
        if (seconds >= static_cast<double>(kNoDeadline - now) / 1e9) {
            throw std::runtime_error(child_label + ": timeout is too large");
        }
        int64_t candidate = now + static_cast<int64_t>(seconds * 1e9);
        if (candidate < copy.deadline) {
            copy.deadline = candidate;
            copy.label = child_label;
            copy.alarm_ = DeadlineAlarm::set(candidate);
        }
    }
    return copy;
}

void ExecutionControl::sleep(double seconds) const {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::runtime_error("sleep: duration must be finite and non-negative");
    }
    int64_t wake = seconds != 0 ? child(seconds, "sleep").deadline : now_ns();
    for (;;) {
        check();
        int64_t now = now_ns();
        if (now >= wake) return;
        int64_t slice = std::min(wake - now, kWaitSliceNs);
        std::this_thread::sleep_for(std::chrono::nanoseconds(slice));
    }
}

void validate_delay(double seconds, const std::string& label) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::runtime_error(label + ": delay must be finite and non-negative");
    }
}

// One attempt of at most 10 ms. It polls try_lock rather than calling
// try_lock_for: with this toolchain the timed wait goes through a pthread call
// that ThreadSanitizer cannot see, which would hide real races behind false ones.
static bool try_lock_slice(std::unique_lock<std::timed_mutex>& lock) {
    const int64_t end = ExecutionControl::now_ns() + kWaitSliceNs;
    for (;;) {
        if (lock.try_lock()) return true;
        if (ExecutionControl::now_ns() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

std::unique_lock<std::timed_mutex> lock_interruptibly(std::timed_mutex& mutex, const ExecutionControl& control) {
    std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
    for (;;) {
        bool taken = try_lock_slice(lock);
        control.check();  // on an interruption `lock` releases what it just took
        if (taken) return lock;
    }
}

}  // namespace lirn
