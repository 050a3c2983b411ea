#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"

using namespace tardigon;

namespace {
// Installs a fresh Asio loop as the main queue, driven by the test's thread.
struct MainQueueFixture : ::testing::Test {
    std::shared_ptr<AsioMainQueue> loop = std::make_shared<AsioMainQueue>();
    void SetUp() override { MainQueue::setBackend(loop); }
    void TearDown() override { MainQueue::setBackend(nullptr); }
};
} // namespace

TEST_F(MainQueueFixture, RunsWorkInOrderOnTheLoopThreadNeverInline) {
    std::vector<int> order;
    std::atomic<bool> fromOtherThreadWasCurrent{true};
    bool ranInline = true;
    MainQueue::async([&] {
        EXPECT_TRUE(MainQueue::isCurrent());
        MainQueue::async([&] { order.push_back(3); });
        order.push_back(1);
        ranInline = false;
    });
    EXPECT_TRUE(ranInline); // nothing ran yet: the loop is not running
    std::thread([&] {
        fromOtherThreadWasCurrent = MainQueue::isCurrent();
        MainQueue::async([&] { order.push_back(2); });
    }).join();
    EXPECT_FALSE(MainQueue::isCurrent()); // the test thread is not running the loop now
    EXPECT_TRUE(loop->runUntil([&] { return order.size() == 3; }));
    EXPECT_FALSE(fromOtherThreadWasCurrent);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueueFixture, AsyncAfterWaitsItsDelayAndKeepsTimeOrder) {
    std::vector<int> order;
    auto start = std::chrono::steady_clock::now();
    // Far enough apart that a busy machine pausing this thread between the two calls does not
    // turn their deadlines around.
    MainQueue::asyncAfter(0.5, [&] { order.push_back(2); });
    MainQueue::asyncAfter(0.01, [&] { order.push_back(1); });
    MainQueue::asyncAfter(-1, [&] { order.push_back(0); });
    ASSERT_TRUE(loop->runUntil([&] { return order.size() == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// What the application installs: any event loop, through the one small interface.
TEST(MainQueue, APluggedBackendReceivesTheWork) {
    struct ManualBackend : MainQueueBackend {
        std::vector<std::pair<std::chrono::nanoseconds, Work>> posted;
        bool current = false;
        void post(Work work) override {
            posted.emplace_back(std::chrono::nanoseconds(0), std::move(work));
        }
        void postAfter(std::chrono::nanoseconds delay, Work work) override {
            posted.emplace_back(delay, std::move(work));
        }
        bool isCurrent() const override { return current; }
    };
    auto backend = std::make_shared<ManualBackend>();
    MainQueue::setBackend(backend);
    int ran = 0;
    MainQueue::async([&] { ++ran; });
    MainQueue::asyncAfter(1.5, [&] { ++ran; });
    EXPECT_FALSE(MainQueue::isCurrent());
    backend->current = true;
    EXPECT_TRUE(MainQueue::isCurrent());
    MainQueue::precondition("test"); // on the queue: returns
    ASSERT_EQ(backend->posted.size(), 2u);
    EXPECT_EQ(backend->posted[1].first, std::chrono::milliseconds(1500));
    for (auto& [delay, work] : backend->posted)
        work();
    EXPECT_EQ(ran, 2);
    MainQueue::setBackend(nullptr);
}

TEST(MainQueueDeathTest, PreconditionStopsOffTheQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MainQueue::setBackend(std::make_shared<AsioMainQueue>());
    EXPECT_DEATH(MainQueue::precondition("apply"), "apply must run on the main queue");
    MainQueue::setBackend(nullptr);
}

TEST(MainQueue, WithoutABackendALoopThreadOfItsOwnRunsTheWork) {
    MainQueue::setBackend(nullptr);
    std::promise<bool> onQueue;
    MainQueue::async([&] { onQueue.set_value(MainQueue::isCurrent()); });
    auto result = onQueue.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    MainQueue::setBackend(nullptr);
}
