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

class ExecutionControl {
public:
    static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

    CancelFlag cancelled;                  // set by the host
    std::vector<CancelFlag> sibling_failed; // one per enclosing parallel block
    int64_t deadline = kNoDeadline;        // steady-clock nanoseconds
    std::string label;                     // which budget set the deadline

    ExecutionControl() = default;
    explicit ExecutionControl(CancelFlag host_flag) : cancelled(std::move(host_flag)) {}

    // Throws the pending interruption, if any. Reads no clock without a deadline.
    void check() const {
        if ((cancelled && cancelled->load(std::memory_order_relaxed)) || !sibling_failed.empty() ||
            deadline != kNoDeadline) {
            check_slow();
        }
    }

    ExecutionControl child(double seconds, const std::string& child_label) const;
    void sleep(double seconds) const;

    static int64_t now_ns();

private:
    void check_slow() const;
};

// Rejects a delay that is negative, infinite or NaN.
void validate_delay(double seconds, const std::string& label);

// Longest single wait between two checks.
constexpr int64_t kWaitSliceNs = 10'000'000;

// Takes `mutex` in 10 ms attempts with a check between them, so deadlines and
// cancellation interrupt the wait; an interruption releases a lock just taken.
std::unique_lock<std::timed_mutex> lock_interruptibly(std::timed_mutex& mutex, const ExecutionControl& control);

}  // namespace lirn
