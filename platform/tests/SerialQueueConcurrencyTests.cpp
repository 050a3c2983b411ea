#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <vector>

#include "platform/SerialQueue.h"

using namespace tardigon;

// Many queues on a small pool: each queue's work is serial (its plain counters are never
// touched by two threads at once, which ThreadSanitizer would report), in due order, and
// never early, while the pool runs different queues in parallel.
TEST(SerialQueueConcurrency, TenThousandQueuesOnFourThreadsStaySerialAndOrdered) {
    ThreadPool pool(4);
    constexpr int queueCount = 10000, itemsPerQueue = 3;
    struct QueueState {
        std::vector<double> due;
        std::vector<double> ranDue; // due times in the order the items ran
        int running = 0;
        bool overlapped = false;
        bool early = false;
    };
    std::vector<SerialQueue> queues;
    std::vector<QueueState> states(queueCount);
    queues.reserve(queueCount);
    for (int i = 0; i < queueCount; ++i)
        queues.emplace_back("test.concurrent", pool);

    std::atomic<int> left{queueCount * itemsPerQueue};
    std::promise<void> done;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> offset(0.02, 0.5);
    for (int q = 0; q < queueCount; ++q) {
        std::vector<double> offsets(itemsPerQueue);
        for (auto& o : offsets)
            o = offset(random);
        // Scheduling from the queue itself: none of its items can run before all are placed,
        // however slowly the pool gets to this under a sanitizer. The head start keeps every
        // deadline ahead while they are placed, even with the thread preempted on a busy
        // machine: work already due when scheduled runs in submission order, by design.
        queues[q].async([&, q, offsets] {
            double start = MonotonicClock::now() + 1.0;
            for (double o : offsets)
                queues[q].schedule(start + o, [&, q, due = start + o] {
                    auto& s = states[q];
                    if (++s.running != 1)
                        s.overlapped = true;
                    if (MonotonicClock::now() < due)
                        s.early = true;
                    s.ranDue.push_back(due);
                    --s.running;
                    if (--left == 0)
                        done.set_value();
                });
        });
    }
    // Plain work submitted from other threads interleaves safely with the timers.
    std::vector<std::thread> submitters;
    std::atomic<int> plain{0};
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&, t] {
            for (int q = t; q < queueCount; q += 4)
                queues[q].async([&] { ++plain; });
        });
    for (auto& t : submitters)
        t.join();

    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(plain, queueCount);
    for (int q = 0; q < queueCount; ++q) {
        // Reading the states after the last item ran: hop through each queue for visibility.
        queues[q].sync([&] {
            const auto& s = states[q];
            ASSERT_FALSE(s.overlapped) << q;
            ASSERT_FALSE(s.early) << q;
            ASSERT_EQ(s.ranDue.size(), std::size_t(itemsPerQueue));
            for (std::size_t k = 1; k < s.ranDue.size(); ++k)
                ASSERT_LE(SerialQueue::deadline(s.ranDue[k - 1]),
                          SerialQueue::deadline(s.ranDue[k]));
        });
    }
}

TEST(SerialQueueConcurrency, SharedPoolServesQueuesFromManyThreads) {
    constexpr int threads = 8, perThread = 2000;
    SerialQueue queue("test.shared");
    long counter = 0; // guarded by the queue
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                queue.async([&] { ++counter; });
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(queue.sync([&] { return counter; }), threads * perThread);
}
