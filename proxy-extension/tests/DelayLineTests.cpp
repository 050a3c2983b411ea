#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "DelayLine.h"
#include "shaping/MonotonicClock.h"

using namespace tardigon;

namespace {

// Runs `body` on the queue and waits; the line is only ever touched there.
template <class F> void onQueue(const SerialQueue& queue, F body) {
    queue.sync(body);
}

// Waits, checking on the queue, until `done` holds; a bound long enough for a busy machine
// rather than a fixed sleep it may overrun.
template <class F> bool waitUntil(const SerialQueue& queue, F done, double seconds = 10) {
    const double until = MonotonicClock::now() + seconds;
    for (;;) {
        bool now = false;
        queue.sync([&] { now = done(); });
        if (now)
            return true;
        if (MonotonicClock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

TEST(DelayLine, RunsInArrivalOrderAndHoldsEarlierTimesBack) {
    SerialQueue queue("test.delayline.order");
    std::optional<DelayLine> line;
    std::vector<std::pair<int, double>> ran; // (item, when)
    double base = 0;
    onQueue(queue, [&] {
        line.emplace(queue);
        base = MonotonicClock::now() + 0.05;
        // 10.0, 9.5, 11.0 scaled down: the second waits for the first.
        line->schedule(base, [&] { ran.push_back({1, MonotonicClock::now()}); });
        line->schedule(base - 0.025, [&] { ran.push_back({2, MonotonicClock::now()}); });
        line->schedule(base + 0.05, [&] { ran.push_back({3, MonotonicClock::now()}); });
        EXPECT_EQ(line->lastDeliverAt(), base + 0.05);
    });
    EXPECT_TRUE(waitUntil(queue, [&] { return ran.size() >= 3; }));
    onQueue(queue, [&] {
        ASSERT_EQ(ran.size(), 3u);
        EXPECT_EQ(ran[0].first, 1);
        EXPECT_EQ(ran[1].first, 2);
        EXPECT_EQ(ran[2].first, 3);
        EXPECT_GE(ran[0].second + DelayLine::tolerance, base);
        EXPECT_GE(ran[1].second + DelayLine::tolerance, base);
        EXPECT_GE(ran[2].second + DelayLine::tolerance, base + 0.05);
        EXPECT_FALSE(line->isArmed());
        line.reset();
    });
}

TEST(DelayLine, PastItemWaitsForTheNextTurnAndNearItemsShareAFiring) {
    SerialQueue queue("test.delayline.turns");
    std::optional<DelayLine> line;
    std::vector<std::string> events;
    onQueue(queue, [&] {
        line.emplace(queue);
        line->schedule(MonotonicClock::now() - 1, [&] { events.push_back("past"); });
        events.push_back("scheduled");
    });
    queue.sync([] {});
    onQueue(queue, [&] {
        EXPECT_EQ(events, (std::vector<std::string>{"scheduled", "past"}));
        events.clear();
        // Two items 0.5 ms apart run in one firing: the second comes before work that the
        // first posts to the queue.
        const double at = MonotonicClock::now() + 0.02;
        line->schedule(at, [&] {
            events.push_back("first");
            queue.async([&] { events.push_back("next turn"); });
        });
        line->schedule(at + 0.0005, [&] { events.push_back("second"); });
        // Work appended by running work, already due, runs in the same pass too.
        line->schedule(at + 0.0005,
                       [&] { line->schedule(0, [&] { events.push_back("appended"); }); });
    });
    EXPECT_TRUE(waitUntil(queue, [&] { return events.size() >= 4; }));
    onQueue(queue, [&] {
        EXPECT_EQ(events, (std::vector<std::string>{"first", "second", "appended", "next turn"}));
        line.reset();
    });
}

TEST(DelayLine, EmptiedOrDestroyedLineRunsNothingMore) {
    SerialQueue queue("test.delayline.cancel");
    std::optional<DelayLine> emptied, destroyed;
    int ran = 0;
    onQueue(queue, [&] {
        emptied.emplace(queue);
        destroyed.emplace(queue);
        const double at = MonotonicClock::now() + 0.02;
        emptied->schedule(at, [&] { ++ran; });
        destroyed->schedule(at, [&] { ++ran; });
        EXPECT_TRUE(emptied->isArmed());
        emptied->removeAll();
        destroyed.reset();
    });
    // The emptied line's timer, due with the destroyed one's, has fired once both are past.
    EXPECT_TRUE(waitUntil(queue, [&] { return !emptied->isArmed(); }));
    queue.sync([] {});
    onQueue(queue, [&] {
        EXPECT_EQ(ran, 0);
        // The pending timer fired once, found nothing and left the line idle; ordering is kept.
        EXPECT_FALSE(emptied->isArmed());
        EXPECT_EQ(emptied->count(), 0u);
        const double kept = emptied->lastDeliverAt();
        emptied->schedule(kept - 10, [&] { ++ran; });
        EXPECT_EQ(emptied->lastDeliverAt(), kept);
    });
    queue.sync([] {});
    onQueue(queue, [&] {
        EXPECT_EQ(ran, 1);
        emptied.reset();
    });
}
