#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"

using namespace tardigon;

TEST(NotificationCenter, DeliversByNameAndPosterOnThePostersThread) {
    NotificationCenter center;
    int poster = 0, other = 0;
    std::vector<std::string> seen;
    std::thread::id deliveredOn;
    center.addObserver("Changed", &poster, [&](const Notification& n) {
        seen.push_back("mine:" + std::any_cast<std::string>(n.userInfo.at("why")));
        deliveredOn = std::this_thread::get_id();
    });
    center.addObserver("Changed", nullptr, [&](const Notification&) { seen.push_back("any"); });
    center.addObserver("", &other,
                       [&](const Notification& n) { seen.push_back("other:" + n.name); });

    std::thread([&] { center.post("Changed", &poster, {{"why", std::string("a")}}); }).join();
    center.post("Changed", &other);
    center.post("Unrelated", &other);
    EXPECT_EQ(seen, (std::vector<std::string>{"mine:a", "any", "any", "other:Changed",
                                              "other:Unrelated"}));
    EXPECT_NE(deliveredOn, std::this_thread::get_id());
}

TEST(NotificationCenter, RemovedObserversAreNotCalledEvenWithinThePost) {
    NotificationCenter center;
    std::vector<int> calls;
    NotificationObserverToken second;
    auto first = center.addObserver("N", nullptr, [&](const Notification&) {
        calls.push_back(1);
        center.removeObserver(second); // before its turn in this very post
    });
    second = center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back(2); });
    center.post("N");
    center.removeObserver(first);
    center.removeObserver(first); // twice is harmless
    center.post("N");
    EXPECT_EQ(calls, std::vector<int>{1});
}

TEST(NotificationCenter, QueuedObserversRunOnTheirQueueUnlessRemovedFirst) {
    NotificationCenter center;
    std::vector<std::function<void()>> queued;
    auto queue = [&](std::function<void()> work) { queued.push_back(std::move(work)); };
    int calls = 0;
    auto kept = center.addObserver(
        "N", nullptr, [&](const Notification&) { ++calls; }, queue);
    auto dropped = center.addObserver(
        "N", nullptr, [&](const Notification&) { calls += 100; }, queue);
    center.post("N");
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(queued.size(), 2u);
    center.removeObserver(dropped);
    for (auto& work : queued)
        work();
    EXPECT_EQ(calls, 1);
    center.removeObserver(kept);
}
