#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/ThreadPool.h"

using namespace tardigon;

namespace {

// Waits until `count` signals arrived; fails the test instead of hanging.
class Latch {
public:
    explicit Latch(int count) : left_(count) {}
    void arrive() {
        if (--left_ == 0)
            done_.set_value();
    }
    bool wait(double seconds = 10) {
        return done_.get_future().wait_for(std::chrono::duration<double>(seconds)) ==
               std::future_status::ready;
    }

private:
    std::atomic<int> left_;
    std::promise<void> done_;
};

} // namespace

TEST(SerialQueue, RunsWorkInSubmissionOrderAndNeverInline) {
    SerialQueue queue("test.order");
    std::vector<int> seen;
    Latch latch(1);
    bool ranInline = true;
    queue.async([&] {
        // Work submitted from the queue itself, even already due, waits for the next turn, and
        // due timed work keeps its place among plain work.
        queue.schedule(MonotonicClock::now() - 1, [&] { seen.push_back(2); });
        queue.async([&] { seen.push_back(3); });
        queue.asyncAfter(0, [&] { seen.push_back(4); });
        queue.async([&] { seen.push_back(5); });
        seen.push_back(1);
        ranInline = seen.size() != 1;
    });
    queue.async([&] { latch.arrive(); });
    ASSERT_TRUE(latch.wait());
    queue.sync([] {});
    EXPECT_FALSE(ranInline);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SerialQueue, DispatchRunsInsideTheCallOnlyWhereNothingCanBeReentered) {
    // One thread, so that every queue shares it. `a` calls dispatch on `b`; the case says
    // where the call comes from and what `b` holds at that moment.
    ThreadPool pool(1);
    SerialQueue a("test.dispatch.a", pool);
    SerialQueue b("test.dispatch.b", pool);
    enum class From { otherQueueOfTheThread, queueItself, otherQueueWithWorkWaiting, otherThread };
    struct Case {
        const char* name;
        From from;
        bool inside;
    };
    for (const Case& c :
         {Case{"from another queue of its thread", From::otherQueueOfTheThread, true},
          Case{"from its own work", From::queueItself, false},
          Case{"behind work already waiting", From::otherQueueWithWorkWaiting, false},
          Case{"from a thread outside the pool", From::otherThread, false}}) {
        SCOPED_TRACE(c.name);
        // Noted under a lock: from outside the pool, the caller and the queue run at once.
        struct Order {
            std::mutex mutex;
            std::vector<std::string> steps;
            std::thread::id workThread;
            void note(const char* step) {
                std::lock_guard lock(mutex);
                steps.push_back(step);
            }
        };
        auto order = std::make_shared<Order>();
        std::thread::id callerThread;
        auto call = [order, b, &callerThread] {
            callerThread = std::this_thread::get_id();
            order->note("before");
            b.dispatch([order, b] {
                EXPECT_TRUE(b.isCurrent());
                order->workThread = std::this_thread::get_id();
                order->note("work");
            });
            order->note("after");
        };
        switch (c.from) {
        case From::otherQueueOfTheThread:
            a.sync(call);
            break;
        case From::queueItself:
            b.sync(call);
            break;
        case From::otherQueueWithWorkWaiting:
            a.sync([&] {
                b.async([order] { order->note("waiting"); });
                call();
            });
            break;
        case From::otherThread:
            b.sync([] {}); // an idle queue, and no pool thread calling
            call();
            break;
        }
        b.sync([] {});
        a.sync([] {});
        std::lock_guard lock(order->mutex);
        if (c.from == From::otherThread) {
            EXPECT_NE(order->workThread, callerThread);
            EXPECT_EQ(order->steps.size(), 3u);
            continue;
        }
        auto expected = c.inside ? std::vector<std::string>{"before", "work", "after"}
                                 : std::vector<std::string>{"before", "after", "work"};
        if (c.from == From::otherQueueWithWorkWaiting)
            expected = {"before", "after", "waiting", "work"};
        EXPECT_EQ(order->steps, expected);
    }
}

TEST(SerialQueue, DueWorkWaitsBehindTimedWorkThatFellDueEarlier) {
    ThreadPool pool(1);
    SerialQueue queue("test.overdue", pool);
    std::promise<void> release;
    auto released = release.get_future().share();
    SerialQueue blocker("test.blocker", pool);
    blocker.async([released] { released.wait(); }); // holds the pool's only thread
    std::vector<int> seen;                          // touched only by the pool's thread
    queue.schedule(MonotonicClock::now() + 0.01, [&] { seen.push_back(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the first is overdue now
    queue.schedule(MonotonicClock::now(), [&] { seen.push_back(2); });
    release.set_value();
    EXPECT_EQ(queue.sync([&] { return seen; }), (std::vector<int>{1, 2}));
}

TEST(SerialQueue, SyncReturnsResultAndWorksFromTheQueueItself) {
    SerialQueue queue("test.sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_EQ(queue.sync([&] { return queue.isCurrent() && queue.sync([] { return 7; }) == 7; }),
              true);
    EXPECT_FALSE(queue.isCurrent());
}

// Queues made on a pool thread share its context, so the one thread that could run the other
// queue's work is the one that waits for it.
TEST(SerialQueue, SyncFromAnotherQueueOfTheSameThreadDoesNotWaitForItself) {
    // Two threads, so that a queue made outside a handler could have landed elsewhere.
    auto pool = std::make_unique<ThreadPool>(2);
    SerialQueue a("test.sync.a", *pool);
    struct Outcome {
        bool sameContext;
        bool ranOnCaller;
        int value;
    };
    auto outcome = std::make_shared<std::promise<Outcome>>();
    a.async([outcome, &pool = *pool, a] {
        SerialQueue b("test.sync.b", pool);
        auto caller = std::this_thread::get_id();
        bool ranOnCaller = false;
        int value = b.sync([&] {
            ranOnCaller = std::this_thread::get_id() == caller;
            return 7;
        });
        outcome->set_value({&b.executor().get_inner_executor().context() ==
                                &a.executor().get_inner_executor().context(),
                            ranOnCaller, value});
    });
    auto result = outcome->get_future();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The pool's thread is stuck for good: joining it in the destructor would hang the run.
        pool.release();
        FAIL() << "sync waited for work that only the waiting thread could run";
    }
    auto [sameContext, ranOnCaller, value] = result.get();
    EXPECT_TRUE(sameContext);
    EXPECT_TRUE(ranOnCaller);
    EXPECT_EQ(value, 7);
}

TEST(SerialQueue, ScheduledWorkNeverRunsEarly) {
    SerialQueue queue("test.schedule");
    struct Case {
        double offset;
        bool afterDelay;
    } cases[] = {{0.03, false}, {0.001, false}, {0.0, false}, {-5, false}, {0.02, true}};
    Latch latch(std::size(cases));
    std::vector<std::pair<double, double>> fired(std::size(cases)); // (due, ran)
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        double due = MonotonicClock::now() + cases[i].offset;
        auto work = [&, i, due] {
            fired[i] = {due, MonotonicClock::now()};
            latch.arrive();
        };
        if (cases[i].afterDelay)
            queue.asyncAfter(cases[i].offset, work);
        else
            queue.schedule(due, work);
    }
    ASSERT_TRUE(latch.wait());
    for (auto [due, ran] : fired)
        EXPECT_GE(ran, due);
}

TEST(SerialQueue, TenThousandTimersOnTenThousandQueuesFireInTimeOrder) {
    // One thread makes the global order observable: every queue's work runs on it.
    ThreadPool pool(1);
    constexpr int count = 10000;
    std::vector<SerialQueue> queues;
    queues.reserve(count);
    for (int i = 0; i < count; ++i)
        queues.emplace_back("test.many", pool);

    // The pool's thread waits until every item is placed, so that no item runs before one
    // with an earlier time has even been scheduled.
    std::promise<void> placed;
    auto placedFuture = placed.get_future().share();
    queues[0].async([placedFuture] { placedFuture.wait(); });

    std::mt19937 random(12345);
    // Placing 10,000 items takes some 50 ms when idle; the first falls due well after that even
    // on two busy cores under a sanitizer.
    constexpr double placementBudget = 1.5;
    std::uniform_real_distribution<double> offset(placementBudget, placementBudget + 0.75);
    double start = MonotonicClock::now();
    std::vector<double> due(count);
    for (auto& d : due)
        d = start + offset(random);

    std::vector<int> order; // touched only by the pool's single thread
    std::vector<double> ranAt(count);
    Latch latch(count);
    for (int i = 0; i < count; ++i) {
        queues[i].schedule(due[i], [&, i] {
            ranAt[i] = MonotonicClock::now();
            order.push_back(i);
            latch.arrive();
        });
    }
    // Order across queues is only defined for items placed before they fell due.
    ASSERT_LT(MonotonicClock::now(), start + placementBudget) << "placing the items took too long";
    placed.set_value();
    ASSERT_TRUE(latch.wait(30));
    ASSERT_EQ(order.size(), std::size_t(count));
    for (int i = 0; i < count; ++i)
        ASSERT_GE(ranAt[i], due[i]) << i;
    for (std::size_t k = 1; k < order.size(); ++k)
        ASSERT_LE(SerialQueue::deadline(due[order[k - 1]]), SerialQueue::deadline(due[order[k]]))
            << k;
}

TEST(Timer, CancelAndRescheduleWithdrawPendingWork) {
    SerialQueue queue("test.timer");
    std::atomic<int> first{0}, second{0}, third{0};
    Latch latch(1);
    std::unique_ptr<Timer> timer;
    queue.sync([&] {
        timer = std::make_unique<Timer>(queue);
        timer->schedule(MonotonicClock::now() + 0.02, [&] { ++first; });
        EXPECT_TRUE(timer->isPending());
        // Replacing withdraws the first piece of work.
        timer->scheduleAfter(0.03, [&] { ++second; });
        timer->cancel();
        EXPECT_FALSE(timer->isPending());
        // An already-due piece cancelled before its turn never runs.
        timer->schedule(0, [&] { ++third; });
        timer->cancel();
        timer->scheduleAfter(0.04, [&] {
            ++second;
            latch.arrive();
        });
    });
    ASSERT_TRUE(latch.wait());
    queue.sync([&] {
        EXPECT_FALSE(timer->isPending());
        timer.reset();
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(third, 0);
}

TEST(Timer, DestroyingTheTimerCancelsIt) {
    SerialQueue queue("test.timer.destroy");
    std::atomic<bool> ran{false};
    queue.sync([&] {
        Timer timer(queue);
        timer.scheduleAfter(0.01, [&] { ran = true; });
    });
    std::promise<void> later;
    queue.asyncAfter(0.05, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_FALSE(ran);
}

// Timed work is dropped, with what it holds, once no copy of its queue is left (nothing could
// want it then); work that keeps its queue itself and plain work still run.
TEST(SerialQueue, TimedWorkGoesWithTheLastCopyOfItsQueue) {
    struct Case {
        const char* name;
        bool keepCopy;
        bool workHoldsQueue;
        bool runs;
    };
    for (const auto& c : {Case{"a copy is kept", true, false, true},
                          Case{"the work holds its queue", false, true, true},
                          Case{"every copy is gone", false, false, false}}) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        std::atomic<bool> ran{false};
        std::promise<void> plainRan, timedRan;
        std::optional<SerialQueue> kept;
        {
            SerialQueue queue("test.last.copy");
            if (c.keepCopy)
                kept = queue;
            std::optional<SerialQueue> self;
            if (c.workHoldsQueue)
                self = queue;
            queue.asyncAfter(0.02, [&, held = std::move(held), self] {
                ran = true;
                timedRan.set_value();
            });
            queue.async([&] { plainRan.set_value(); });
        }
        EXPECT_EQ(watch.expired(), !c.runs);
        ASSERT_EQ(plainRan.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        if (c.runs) {
            ASSERT_EQ(timedRan.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
        }
        EXPECT_EQ(ran, c.runs);
    }
}
