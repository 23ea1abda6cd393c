// Deadlines and cancellation: the context every running piece of work checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirn {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A deadline or cancellation noticed by ExecutionControl::check. Not a script
// error: `try` does not catch it where it is raised.
class ExecutionInterrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rung once steady time reaches `at` by the process's one timer thread, so the evaluator's
// per-step poll reads a flag instead of the clock. Destroying it unregisters it.
class DeadlineAlarm {
public:
    explicit DeadlineAlarm(int64_t when) : at(when) {}
    ~DeadlineAlarm();
    DeadlineAlarm(const DeadlineAlarm&) = delete;
    DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

    // A registered alarm for `when`; one already due is rung at once.
    static std::shared_ptr<DeadlineAlarm> set(int64_t when);

    const int64_t at;
    std::atomic<bool> rang{false};
};

class ExecutionControl {
public:
    static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

    CancelFlag cancelled;                  // set by the host
    std::vector<CancelFlag> sibling_failed; // one per enclosing parallel block
    int64_t deadline = kNoDeadline;        // steady-clock nanoseconds
    std::string label;                     // which budget set the deadline

    ExecutionControl() = default;
    explicit ExecutionControl(CancelFlag host_flag) : cancelled(std::move(host_flag)) {}

    // Throws the pending interruption, if any. Reads no clock without a deadline. Waits call
    // this one: it reads the clock whenever there is a deadline, so it is exact.
    void check() const {
        if (cancel_pending() || deadline != kNoDeadline) check_slow();
    }

    // The same check for the evaluator's every step: cancellation is seen as fast as by
    // check(), a deadline through its alarm (and the clock every few thousand polls of a
    // thread, in case the timer thread is held up), so a loop under a budget reads no clock.
    void poll() const {
        if (cancel_pending() || (deadline != kNoDeadline && deadline_may_have_passed())) check_slow();
    }

    ExecutionControl child(double seconds, const std::string& child_label) const;
    void sleep(double seconds) const;

    static int64_t now_ns();

private:
    bool cancel_pending() const {
        return (cancelled && cancelled->load(std::memory_order_relaxed)) || !sibling_failed.empty();
    }
    bool deadline_may_have_passed() const;
    void check_slow() const;

    // Rings at `deadline`; null, or set for another time when `deadline` was written directly,
    // sends every poll to the clock.
    std::shared_ptr<DeadlineAlarm> alarm_;
};

inline bool ExecutionControl::deadline_may_have_passed() const {
    // Polls between two clock readings by one thread, whatever the alarm says.
    constexpr uint32_t kPollsPerClockRead = 4096;
    thread_local uint32_t polls = 0;
    return !alarm_ || alarm_->at != deadline || alarm_->rang.load(std::memory_order_relaxed) ||
           ++polls % kPollsPerClockRead == 0;
}

// Rejects a delay that is negative, infinite or NaN.
void validate_delay(double seconds, const std::string& label);

// Longest single wait between two checks.
constexpr int64_t kWaitSliceNs = 10'000'000;

// Takes `mutex` in 10 ms attempts with a check between them, so deadlines and
// cancellation interrupt the wait; an interruption releases a lock just taken.
std::unique_lock<std::timed_mutex> lock_interruptibly(std::timed_mutex& mutex, const ExecutionControl& control);

}  // namespace lirn
