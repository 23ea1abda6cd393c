// Deadlines and cancellation: checks, nested budgets, sleeps and interruptible locks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "orchestration/execution_control.h"

using lirn::ExecutionControl;
using lirn::ExecutionInterrupted;
using Clock = std::chrono::steady_clock;

namespace {

ExecutionControl root() { return ExecutionControl(std::make_shared<std::atomic<bool>>(false)); }

std::string interruption_of(const ExecutionControl& control) {
    try {
        control.check();
    } catch (const ExecutionInterrupted& interrupted) {
        return interrupted.what();
    }
    return "";
}

TEST(Control, ChecksInOrderOfPrecedence) {
    ExecutionControl control = root();
    EXPECT_EQ(interruption_of(control), "");
    control = control.child(0.000001, "flow");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(interruption_of(control), "TimeoutError: flow deadline exceeded");
    auto sibling = std::make_shared<std::atomic<bool>>(true);
    control.sibling_failed.push_back(sibling);
    EXPECT_EQ(interruption_of(control), "CancelledError: parallel sibling failed");
    control.cancelled->store(true);
    EXPECT_EQ(interruption_of(control), "CancelledError: execution cancelled");
}

TEST(Control, ChildBudgetsNeverExtendTheirParent) {
    ExecutionControl flow = root().child(0.5, "flow");
    ExecutionControl agent = flow.child(100, "agent A");
    EXPECT_EQ(agent.deadline, flow.deadline);
    EXPECT_EQ(agent.label, "flow");
    ExecutionControl task = flow.child(0.01, "task A.T");
    EXPECT_LT(task.deadline, flow.deadline);
    EXPECT_EQ(task.label, "task A.T");
    ExecutionControl inherit = task.child(0, "agent B");
    EXPECT_EQ(inherit.deadline, task.deadline);
    EXPECT_EQ(inherit.label, "task A.T");
}

TEST(Control, RejectsUnusableValues) {
    struct Case {
        double seconds;
        const char* message;
    } cases[] = {
        {-1, "agent A: timeout must be finite and non-negative"},
        {NAN, "agent A: timeout must be finite and non-negative"},
        {INFINITY, "agent A: timeout must be finite and non-negative"},
        {1e21, "agent A: timeout is too large"},
    };
    for (const Case& c : cases) {
        try {
            root().child(c.seconds, "agent A");
            ADD_FAILURE() << c.seconds;
        } catch (const ExecutionInterrupted&) {
            ADD_FAILURE() << "an invalid budget is no interruption";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_THROW(lirn::validate_delay(-0.01, "flow"), std::runtime_error);
    EXPECT_NO_THROW(lirn::validate_delay(0, "flow"));
    try {
        root().sleep(-1);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "sleep: duration must be finite and non-negative");
    }
}

TEST(Control, SleepsEndAtTheDeadlineOrOnCancellation) {
    auto start = Clock::now();
    root().sleep(0);
    root().sleep(0.02);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));

    start = Clock::now();
    ExecutionControl budget = root().child(0.03, "task A.T");
    EXPECT_THROW(budget.sleep(10), ExecutionInterrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    ExecutionControl control = root();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        control.cancelled->store(true);
    });
    start = Clock::now();
    EXPECT_THROW(control.sleep(10), ExecutionInterrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    canceller.join();
}

TEST(Control, LockWaitsAreInterruptible) {
    std::timed_mutex mutex;
    std::unique_lock held(mutex);
    auto start = Clock::now();
    EXPECT_THROW(lirn::lock_interruptibly(mutex, root().child(0.03, "flow")), ExecutionInterrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    held.unlock();
    auto lock = lirn::lock_interruptibly(mutex, root());
    EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
