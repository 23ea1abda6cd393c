// Deadlines and cancellation: checks, nested budgets, sleeps and interruptible locks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/execution_control.h"

using lirn::ExecutionControl;
using lirn::ExecutionInterrupted;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the tests a control with no budget and a fresh cancellation flag that starts false. The
// flag is made anew for each call, so cancelling one control leaves the others alone.
ExecutionControl root() { return ExecutionControl(std::make_shared<std::atomic<bool>>(false)); }

// Turns the outcome of check() into text: the message when it throws an interruption, an empty
// string when it returns. Other exception types pass through and fail the calling test.
std::string interruption_of(const ExecutionControl& control) {
    try {
        control.check();
    } catch (const ExecutionInterrupted& interrupted) {
        return interrupted.what();
    }
    return "";
}

// Raises the causes from the weakest to the strongest and clears none of them. Each later message
// therefore shows which cause wins while the earlier ones still hold: cancellation beats a failed
// sibling, and a failed sibling beats the deadline.
TEST(Control, ChecksInOrderOfPrecedence) {
    ExecutionControl control = root();
    EXPECT_EQ(interruption_of(control), "");
    // The budget is one microsecond, so the 2 ms sleep below outlasts it by a factor of two
    // thousand.
    control = control.child(0.000001, "flow");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(interruption_of(control), "TimeoutError: flow deadline exceeded");
    auto sibling = std::make_shared<std::atomic<bool>>(true);
    control.sibling_failed.push_back(sibling);
    EXPECT_EQ(interruption_of(control), "CancelledError: parallel sibling failed");
    control.cancelled->store(true);
    EXPECT_EQ(interruption_of(control), "CancelledError: execution cancelled");
}

// The twin of interruption_of for poll(), so that both ways of noticing an interruption can be
// compared by message.
std::string poll_interruption(const ExecutionControl& control) {
    try {
        control.poll();
    } catch (const ExecutionInterrupted& interrupted) {
        return interrupted.what();
    }
    return "";
}

// The evaluator's poll reads no clock for a budget's deadline but must see it as check does:
// on the first poll after the deadline, whoever set it and however the control was copied.
TEST(Control, PollsSeeEveryKindOfDeadline) {
    ExecutionControl task = root().child(0.01, "task A.T");
    ExecutionControl agent = task.child(100, "agent A");  // keeps the task's deadline and alarm
    ExecutionControl written = root();
    // Writing the deadline directly skips child(), so the label stays empty. That is why the
    // expected message below has two spaces after the colon.
    written.deadline = ExecutionControl::now_ns() - 1;
    ExecutionControl rewritten = root().child(100, "flow");
    rewritten.deadline = ExecutionControl::now_ns() - 1;  // no longer the time its alarm rings
    ExecutionControl distant = root().child(100, "flow");
    // Runs about 40 ms past the 10 ms budget and stays far inside the 100 s one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Rows refer to the controls instead of copying them, so the polled object is the one built
    // above. The temporary root() in the last row lives as long as the array, because aggregate
    // initialization with braces extends it.
    struct Case {
        const ExecutionControl& control;
        const char* message;
    } cases[] = {
        {task, "TimeoutError: task A.T deadline exceeded"},
        {agent, "TimeoutError: task A.T deadline exceeded"},
        {written, "TimeoutError:  deadline exceeded"},
        {rewritten, "TimeoutError: flow deadline exceeded"},
        {distant, ""},
        {root(), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(poll_interruption(c.control), c.message);
    distant.cancelled->store(true);
    EXPECT_EQ(poll_interruption(distant), "CancelledError: execution cancelled");
}

// A busy loop of polls ends at the deadline, in every thread polling the budget. The upper
// bound leaves room for a loaded machine; a poll that missed the deadline would run on to 2 s.
TEST(Control, PollingLoopsStopAtTheDeadline) {
    ExecutionControl budget = root().child(0.03, "flow");
    // Returns how many milliseconds after the deadline the loop ended. The clock is read once per
    // 1000 polls, so nearly all the work is polling.
    auto lateness_ms = [&] {
        try {
            while (ExecutionControl::now_ns() < budget.deadline + 2'000'000'000) {
                for (int i = 0; i < 1000; ++i) budget.poll();
            }
        } catch (const ExecutionInterrupted&) {
        }
        return static_cast<double>(ExecutionControl::now_ns() - budget.deadline) / 1e6;
    };
    // Written by the other thread and read after join(), which orders the two accesses.
    double other_thread = 0;
    std::thread other([&] { other_thread = lateness_ms(); });
    double this_thread = lateness_ms();
    other.join();
    for (double late : {this_thread, other_thread}) {
        // A negative value would mean that a poll threw before the deadline.
        EXPECT_GE(late, 0);
        EXPECT_LT(late, 100);
    }
}

// The earlier deadline wins and brings its label along: 100 s under a 0.5 s flow keeps the flow's
// deadline and name, while 0.01 s replaces both.
TEST(Control, ChildBudgetsNeverExtendTheirParent) {
    ExecutionControl flow = root().child(0.5, "flow");
    ExecutionControl agent = flow.child(100, "agent A");
    EXPECT_EQ(agent.deadline, flow.deadline);
    EXPECT_EQ(agent.label, "flow");
    ExecutionControl task = flow.child(0.01, "task A.T");
    EXPECT_LT(task.deadline, flow.deadline);
    EXPECT_EQ(task.label, "task A.T");
    // Zero seconds sets no budget of its own, so deadline and label come from the parent.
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
        // The interruption handler comes first, so an interruption is reported as the wrong kind
        // of error and cannot be taken for the expected runtime_error.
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
    // Asks for 10 s on a 30 ms budget; the 2 s bound below tells an early wake from a full sleep.
    EXPECT_THROW(budget.sleep(10), ExecutionInterrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    ExecutionControl control = root();
    // The thread holds control by reference and so must be joined before control goes out of
    // scope. Its 30 ms delay lets the sleep begin before the flag changes.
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
    // Needed before the next call: root() has no deadline, so nothing would end a wait on a held
    // mutex.
    held.unlock();
    auto lock = lirn::lock_interruptibly(mutex, root());
    EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
