// Scheduler: queue order, futures, actor retries, cancel/resolve/await, the start/stop lifecycle
// and the pooled threads its workers run on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/scheduler.h"
#include "core/signals.h"

namespace lirn {
namespace {

using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// Thread-safe record of what ran, in order.
class Journal {
public:
    // Called from worker threads, so the order of entries is the order in which the callers got
    // the lock.
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the lock, so the caller can compare it while workers may still be
    // adding.
    Names entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    // Mutable so that the const reader above can lock it.
    mutable std::mutex mutex_;
    Names entries_;
};

// Fails its first `failures` calls in the chosen way, then answers "ok:" + payload.
class ScriptedActor : public Actor {
public:
    // Covers the three kinds of throw a worker must survive: a std::exception, the interpreter's
    // RaiseSignal, and a bare int that is neither.
    enum class Throw { Standard, Raise, Other };

    // The journal is borrowed and must outlive the last call of handle; null turns recording off.
    ScriptedActor(int failures = 0, Throw how = Throw::Standard, Journal* journal = nullptr, std::string tag = "")
        : failures_(failures), how_(how), journal_(journal), tag_(std::move(tag)) {}

    // Records the call before deciding whether to fail, so failed attempts are journalled too.
    // With failures = 2, calls 1 and 2 throw "boom 1" and "boom 2" and call 3 answers.
    LirnValue handle(const LirnValue& payload) override {
        // Takes the number once from the atomic increment, so the comparison and the message agree
        // on which call this is.
        int call = ++calls;
        if (journal_) journal_->add(tag_);
        if (call <= failures_) {
            if (how_ == Throw::Raise) throw RaiseSignal{"raised " + std::to_string(call)};
            if (how_ == Throw::Other) throw call;
            throw std::runtime_error("boom " + std::to_string(call));
        }
        return LirnValue::make_string("ok:" + to_string(payload));
    }
    void recover() override { ++recovers; }

    // Atomic because workers increment the counters while the test thread reads them.
    std::atomic<int> calls{0};
    std::atomic<int> recovers{0};

private:
    int failures_;
    Throw how_;
    Journal* journal_;
    std::string tag_;
};

// Sets the flagged state during a call that otherwise succeeds, to separate being flagged from
// failing.
class FlaggingActor : public Actor {
public:
    LirnValue handle(const LirnValue&) override {
        set_state(kActorFlagged);
        return LirnValue::make_string("kept");
    }
};

// Holds a worker until released, so tests can queue behind it.
class Gate {
public:
    // Call at most once per gate, since a promise hands out its future a single time. The future
    // is shared because std::function needs a copyable callable, and the lambda owns its copy
    // instead of pointing back at the gate.
    std::function<void()> hold() {
        return [f = opened_.get_future().share()] { f.wait(); };
    }
    // Also a one-time call: setting the promise twice throws. It must come before stop(), which
    // waits for the held worker.
    void open() { opened_.set_value(); }

private:
    std::promise<void> opened_;
};

// Parameters are ordered by how often tests change them, while the braces follow the field order
// of ScheduledTask: name, payload, priority, retries. The default payload makes a ScriptedActor
// answer "ok:in".
ScheduledTask task_for(const std::string& name, int32_t priority = 0, int32_t max_retries = 0,
                       LirnValue payload = LirnValue::make_string("in")) {
    return ScheduledTask{name, std::move(payload), priority, max_retries};
}

class SchedulerTest : public ::testing::Test {
protected:
    // The streams belong to the fixture, so they outlive a scheduler local to the test body.
    // Workers may write to them, so tests read them after stop() or before anything has been
    // started.
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(SchedulerTest, PlainWorkRunsInOrderAndBeforeScheduledTasks) {
    // Declared before the scheduler so that it is destroyed after the workers that write to it
    // have ended.
    Journal journal;
    Scheduler s(false, out, err);
    s.register_actor("A", std::make_shared<ScriptedActor>(0, ScriptedActor::Throw::Standard, &journal, "task"));
    // With one worker the journal shows the queue order itself, undisturbed by parallel running.
    s.start(1);
    Gate gate;
    // Occupies the sole worker, so that everything submitted below is queued before any of it is
    // picked.
    std::future<void> held = s.submit_work(gate.hold());
    // Submitted before w1 to w3 and with a high priority, yet expected last: plain work goes ahead
    // of scheduled tasks whatever their priority.
    s.submit(task_for("A", 100));
    std::vector<std::future<void>> done;
    for (const char* name : {"w1", "w2", "w3"}) done.push_back(s.submit_work([&journal, name] { journal.add(name); }));
    gate.open();
    EXPECT_EQ(s.await_result("A").s(), "ok:in");
    s.stop();
    EXPECT_EQ(journal.entries(), (Names{"w1", "w2", "w3", "task"}));
}

TEST_F(SchedulerTest, LargerPriorityRunsFirstAndTasksWaitForStart) {
    Journal journal;
    Scheduler s(false, out, err);
    // Neither sorted nor reversed, so submission order cannot pass for priority order. The
    // negative value shows that priorities below zero are allowed and run last.
    const std::vector<std::pair<std::string, int32_t>> tasks = {{"p1", 1}, {"p5", 5}, {"neg", -2}, {"p3", 3}};
    for (const auto& [name, priority] : tasks) {
        s.register_actor(name, std::make_shared<ScriptedActor>(0, ScriptedActor::Throw::Standard, &journal, name));
        s.submit(task_for(name, priority));
    }
    // All four tasks are accepted and held although no worker exists yet.
    EXPECT_EQ(s.queue_depth(), 4u);
    s.start(1);
    for (const auto& entry : tasks) EXPECT_EQ(s.await_result(entry.first).s(), "ok:in");
    s.stop();
    EXPECT_EQ(journal.entries(), (Names{"p5", "p3", "p1", "neg"}));
    EXPECT_EQ(s.queue_depth(), 0u);
}

TEST_F(SchedulerTest, WorkFuturesCarryWhateverTheWorkThrows) {
    Scheduler s(false, out, err);
    s.start(1);  // one worker: every later item proves it survived the earlier ones
    std::future<void> standard = s.submit_work([] { throw std::runtime_error("work failed"); });
    std::future<void> raised = s.submit_work([] { throw RaiseSignal{"script error"}; });
    std::future<void> other = s.submit_work([] { throw 42; });
    // An empty function is accepted here; the failure appears when it is called, as
    // std::bad_function_call through the future.
    std::future<void> empty = s.submit_work(std::function<void()>());
    std::atomic<bool> ran{false};
    std::future<void> fine = s.submit_work([&ran] { ran = true; });

    try {
        standard.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "work failed");
    }
    // The signal must keep its type and message on the way through the future.
    try {
        raised.get();
        ADD_FAILURE() << "no exception";
    } catch (const RaiseSignal& e) {
        EXPECT_EQ(e.message, "script error");
    }
    EXPECT_THROW(other.get(), int);
    EXPECT_THROW(empty.get(), std::bad_function_call);
    fine.get();
    EXPECT_TRUE(ran);
    s.stop();
    // Errors of plain work go to the future alone and leave nothing in the diagnostics.
    EXPECT_EQ(err.str(), "");
}

TEST_F(SchedulerTest, FailingActorsAreRetriedWithGrowingPauses) {
    // The columns follow from each other: calls is the smaller of failures + 1 and the retry
    // budget + 1, with a negative budget taken as 0. Two failures with one retry give min(3, 2) =
    // 2 calls and a null result.
    struct Case {
        const char* label;
        int failures;
        int32_t max_retries;
        int calls;
        // One less than calls, because recover runs between attempts and not after the last
        // failure.
        int recovers;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"fails twice with one retry", 2, 1, 2, 1, false},
        {"fails once with two retries", 1, 2, 2, 1, true},
        {"no failure", 0, 0, 1, 0, true},
        {"fails three times with three retries", 3, 3, 4, 3, true},
        {"negative budget still makes one attempt", 5, -3, 1, 0, false},
    };
    for (const Case& c : cases) {
        std::ostringstream diag;
        Scheduler s(false, out, diag);
        auto actor = std::make_shared<ScriptedActor>(c.failures);
        s.register_actor("A", actor);
        s.start(2);
        // Read before the submission so that the measured time includes all pauses.
        Clock::time_point begin = Clock::now();
        s.submit(task_for("A", 0, c.max_retries));
        LirnValue result = s.await_result("A");
        auto elapsed = Clock::now() - begin;
        s.stop();

        EXPECT_EQ(actor->calls, c.calls) << c.label;
        EXPECT_EQ(actor->recovers, c.recovers) << c.label;
        if (c.succeeds) {
            EXPECT_EQ(result.s(), "ok:in") << c.label;
        } else {
            EXPECT_TRUE(result.is_null()) << c.label;
        }
        std::string expected;
        // Each failed attempt logs one line, and there are no more of them than calls made: five
        // scripted failures with a budget of -3 leave a single line.
        for (int i = 1; i <= std::min(c.failures, c.calls); ++i) {
            expected += "[Scheduler] agent 'A' failed (attempt " + std::to_string(i) + "): boom " +
                        std::to_string(i) + "\n";
        }
        EXPECT_EQ(diag.str(), expected) << c.label;
        // Pauses of 100 ms, 200 ms, ... precede the retries.
        int pause_ms = 100 * c.recovers * (c.recovers + 1) / 2;
        // For three retries this is 100 * 3 * 4 / 2 = 600 ms. It is a lower bound alone, since a
        // busy machine can make the run longer.
        EXPECT_GE(elapsed, std::chrono::milliseconds(pause_ms)) << c.label;
    }
}

TEST_F(SchedulerTest, ActorErrorsOfAnyTypeCountAsFailures) {
    Scheduler s(false, out, err);
    // One failure with no retries exhausts the budget at once, so the awaited result is null. The
    // int thrown by the second actor carries no text and is logged as "unknown error".
    s.register_actor("R", std::make_shared<ScriptedActor>(1, ScriptedActor::Throw::Raise));
    s.register_actor("O", std::make_shared<ScriptedActor>(1, ScriptedActor::Throw::Other));
    s.start(1);
    s.submit(task_for("R"));
    EXPECT_TRUE(s.await_result("R").is_null());
    s.submit(task_for("O"));
    EXPECT_TRUE(s.await_result("O").is_null());
    s.stop();
    EXPECT_EQ(err.str(),
              "[Scheduler] agent 'R' failed (attempt 1): raised 1\n"
              "[Scheduler] agent 'O' failed (attempt 1): unknown error\n");
}

TEST_F(SchedulerTest, FlaggedAndUnknownAgentsAreReported) {
    Scheduler s(false, out, err);
    s.register_actor("V", std::make_shared<FlaggingActor>());
    s.start(1);
    s.submit(task_for("V"));
    // Flagging is reported in the diagnostics but does not discard the result.
    EXPECT_EQ(s.await_result("V").s(), "kept");
    // No actor has this name; the task still resolves, to null, so the await does not block.
    s.submit(task_for("Ghost"));
    EXPECT_TRUE(s.await_result("Ghost").is_null());
    s.stop();
    EXPECT_EQ(err.str(),
              "[Scheduler] agent 'V' FLAGGED by validator\n"
              "[Scheduler] unknown agent 'Ghost'\n");
    EXPECT_EQ(out.str(), "");
}

// Covers a cancel on both sides of the submission. The name stays cancelled afterwards, and
// cancelling it twice is harmless.
TEST_F(SchedulerTest, CancelledNamesResolveToNullWithoutRunning) {
    Scheduler s(false, out, err);
    auto a = std::make_shared<ScriptedActor>();
    auto b = std::make_shared<ScriptedActor>();
    s.register_actor("A", a);
    s.register_actor("B", b);
    s.submit(task_for("B"));  // queued before the cancel, taken after it
    s.cancel("B");
    s.cancel("A");
    s.cancel("A");
    s.start(1);
    EXPECT_TRUE(s.await_result("B").is_null());
    s.submit(task_for("A"));  // submitted after the cancel: still gets a future
    EXPECT_TRUE(s.await_result("A").is_null());
    s.stop();
    EXPECT_EQ(a->calls, 0);
    EXPECT_EQ(b->calls, 0);
    EXPECT_EQ(err.str(), "");
}

TEST_F(SchedulerTest, AwaitAndResolve) {
    Scheduler s(false, out, err);
    try {
        // Nothing was ever submitted under this name, so waiting throws at once instead of
        // blocking.
        s.await_result("never");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Scheduler: no result for agent 'never'");
    }
    s.resolve("never", LirnValue::make_number(1));  // nothing pending: no effect
    EXPECT_THROW(s.await_result("never"), std::runtime_error);

    auto actor = std::make_shared<ScriptedActor>();
    s.register_actor("A", actor);
    s.submit(task_for("A"));
    // Settles the pending result by hand while the task itself stays in the queue.
    s.resolve("A", LirnValue::make_number(7));
    EXPECT_EQ(s.await_result("A").number(), 7);  // resolved before any worker existed

    s.start(1);
    // stop() still runs the queued task, which is why the actor has been called once although its
    // answer "ok:in" is not kept.
    s.stop();  // drains the queued task
    EXPECT_EQ(actor->calls, 1);
    EXPECT_EQ(s.await_result("A").number(), 7);  // the late result finds no pending promise

    s.start(1);
    // A new submission replaces the settled 7 with a fresh pending result.
    s.submit(task_for("A", 0, 0, LirnValue::make_string("second")));
    EXPECT_EQ(s.await_result("A").s(), "ok:second");
    // Awaiting does not consume the result, so a second await gives the same answer.
    EXPECT_EQ(s.await_result("A").s(), "ok:second");
    s.stop();
}

// Behind the held item wait three plain items and two tasks, and the depth is 2. X and Y need no
// actors, because they are counted before they are taken.
TEST_F(SchedulerTest, QueueDepthCountsOnlyScheduledTasks) {
    Scheduler s(false, out, err);
    s.start(1);
    Gate gate;
    std::vector<std::future<void>> done;
    done.push_back(s.submit_work(gate.hold()));
    for (int i = 0; i < 3; ++i) done.push_back(s.submit_work([] {}));
    s.submit(task_for("X"));
    s.submit(task_for("Y"));
    EXPECT_EQ(s.queue_depth(), 2u);
    gate.open();
    s.stop();
    EXPECT_EQ(s.queue_depth(), 0u);
}

TEST_F(SchedulerTest, StartAndStopAreIdempotentAndRestartable) {
    Scheduler s(true, out, err);
    s.stop();
    EXPECT_EQ(out.str(), "");  // never started: silent

    s.start(2);
    // Ignored while running: the log below shows one start with 2 threads and not 5.
    s.start(5);
    s.stop();
    s.stop();
    EXPECT_EQ(out.str(), "[Scheduler] started with 2 threads\n[Scheduler] stopped\n");

    try {
        // Plain work is refused by the call itself when no workers are running, unlike scheduled
        // tasks, which may be queued before start.
        s.submit_work([] {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Scheduler is not running");
    }

    s.start(1);
    std::atomic<int> ran{0};
    s.submit_work([&ran] { ++ran; }).get();
    EXPECT_EQ(ran, 1);
    s.stop();

    std::ostringstream auto_out;
    Scheduler automatic(true, auto_out, err);
    automatic.start(0);
    automatic.stop();
    // Zero asks for one worker per hardware thread. hardware_concurrency() may itself return 0,
    // hence the minimum of 1.
    unsigned expected = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(auto_out.str(),
              "[Scheduler] started with " + std::to_string(expected) + " threads\n[Scheduler] stopped\n");
}

TEST_F(SchedulerTest, StopAndDestructionDrainQueuedWork) {
    // Lives outside the block because items still increment it while the destructor drains the
    // queue.
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futures;
    {
        Scheduler s(false, out, err);
        s.start(2);
        for (int i = 0; i < 40; ++i) {
            futures.push_back(s.submit_work([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            }));
        }
        // With two workers and 1 ms per item, most of the 40 items are normally still queued here;
        // stop() must return after the last one has run.
        s.stop();
        EXPECT_EQ(ran, 40);
        // A zero wait proves that the futures are already settled, without giving late ones time
        // to finish.
        for (auto& f : futures) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);

        s.start(2);
        // Nothing waits for these ten, so the total of 50 depends on the destructor finishing
        // them.
        for (int i = 0; i < 10; ++i) s.submit_work([&ran] { ++ran; });
    }  // destruction stops and joins like stop()
    EXPECT_EQ(ran, 50);
}

TEST_F(SchedulerTest, ConcurrentSubmittersAndAwaiters) {
    Scheduler s(false, out, err);
    const int names = 4;
    for (int i = 0; i < names; ++i) s.register_actor("a" + std::to_string(i), std::make_shared<ScriptedActor>());
    s.start(3);
    std::atomic<int> ran{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < names; ++c) {
        // `c` is captured by value because the loop changes it while the threads run.
        clients.emplace_back([&s, &ran, c] {
            std::vector<std::future<void>> futures;
            for (int i = 0; i < 200; ++i) futures.push_back(s.submit_work([&ran] { ++ran; }));
            const std::string name = "a" + std::to_string(c);
            for (int i = 0; i < 20; ++i) {
                // Each client has its own name and awaits before submitting again, so a name has
                // one task pending at a time. The payload changes each round, so a stale result
                // from the round before would fail the comparison.
                s.submit(task_for(name, i, 0, LirnValue::make_number(i)));
                EXPECT_EQ(s.await_result(name).s(), "ok:" + std::to_string(i));
            }
            for (auto& f : futures) f.get();
        });
    }
    for (std::thread& t : clients) t.join();
    s.stop();
    EXPECT_EQ(ran, names * 200);
}

// Workers run on the process's pool: at most the limit at once, and a later scheduler gets the
// threads an earlier one gave back instead of starting its own.
TEST_F(SchedulerTest, WorkersBorrowPooledThreadsUpToTheLimit) {
    std::mutex mutex;
    std::set<std::thread::id> first_threads;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    // Makes a work item that records its thread in `seen`. The item keeps references, so the set
    // and the counters must live until it has run.
    auto job = [&](std::set<std::thread::id>& seen) {
        return [&] {
            int now = ++running;
            // Raises the peak to `now` unless another thread has stored a higher value. A failed
            // exchange reloads `was`, and the loop then decides again.
            for (int was = peak.load(); now > was && !peak.compare_exchange_weak(was, now);) {
            }
            // Keeps items overlapping long enough for all three workers to be in use at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            --running;
        };
    };
    Scheduler first(false, out, err);
    first.start(3);
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 12; ++i) futures.push_back(first.submit_work(job(first_threads)));
    for (auto& f : futures) f.get();
    // The second scheduler can borrow these threads because the first has given them back by the
    // time this returns.
    first.stop();
    EXPECT_EQ(peak, 3);
    EXPECT_EQ(first_threads.size(), 3u);

    std::set<std::thread::id> second_threads;
    Scheduler second(false, out, err);
    second.start(2);
    // Waits for each item before queueing the next, so the second scheduler never has two of them
    // at once.
    second.submit_work(job(second_threads)).get();
    second.submit_work(job(second_threads)).get();
    second.stop();
    for (const std::thread::id& id : second_threads) EXPECT_EQ(first_threads.count(id), 1u);
}

// An item queued while every worker is busy gets a worker of its own, up to the limit: items
// that wait for one another all run at once instead of queueing behind the first.
TEST_F(SchedulerTest, BusyWorkersDoNotHoldUpQueuedItems) {
    constexpr int kItems = 6;
    std::atomic<int> arrived{0};
    // Spins until `count` items have arrived, but gives up after 10 seconds so that a stuck
    // scheduler fails the test instead of hanging it.
    auto wait_for_arrivals = [&arrived](int count) {
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (arrived.load() < count && Clock::now() < give_up) std::this_thread::yield();
        return arrived.load() >= count;
    };
    Scheduler s(false, out, err);
    // The limit equals the number of items; with one worker fewer, the last item could not start
    // while the others wait for it.
    s.start(kItems);
    std::vector<std::future<void>> futures;
    std::atomic<int> met{0};
    // Each item is queued only once the ones before it are running and waiting.
    for (int i = 0; i < kItems; ++i) {
        futures.push_back(s.submit_work([&] {
            ++arrived;
            // Counts an item if it saw all six running together, so `met` reaches 6 when none
            // timed out.
            if (wait_for_arrivals(kItems)) ++met;
        }));
        // For i = 2 this waits for the third arrival while the first two items still occupy their
        // workers.
        EXPECT_TRUE(wait_for_arrivals(i + 1)) << "item " << i << " never started";
    }
    for (auto& f : futures) f.get();
    s.stop();
    EXPECT_EQ(met, kItems);
}

// The pool's threads do not exist in a child made by fork(): the child's work must not be handed
// to one of them and wait for ever.
TEST_F(SchedulerTest, AForkedChildRunsWorkOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a process with threads";
#endif
    Scheduler parent(false, out, err);
    parent.start(2);
    // Makes sure the pool has already started a thread before the fork; otherwise the child would
    // have no inherited record of threads to be misled by.
    parent.submit_work([] {}).get();
    parent.stop();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Scheduler child(false, out, err);
        child.start(2);
        std::future<void> done = child.submit_work([] {});
        // Bounded, so that work which is never picked up becomes a failed exit status instead of a
        // hang.
        bool ran = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Stops the scheduler after success alone, since joining a worker that never runs could
        // block. Leaving through _exit then skips destructors and exit handlers, so the child does
        // not go on into the remaining tests.
        if (ran) child.stop();
        ::_exit(ran ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails the first half of this check, so a crash is not taken for
    // success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace lirn
