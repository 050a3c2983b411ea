#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "DelayLine.h"
#include "shaping/MonotonicClock.h"

using namespace tardigon;

// Many relays' lines on the shared pool at once: every item runs, in order, never early, and
// close to its time.
TEST(DelayLineConcurrency, ThousandsOfItemsOnManyLinesRunInOrderAndOnTime) {
    constexpr int lineCount = 200;
    constexpr int itemsPerLine = 25;
    struct Relay {
        explicit Relay(SerialQueue q) : queue(q), line(q) {}
        SerialQueue queue;
        DelayLine line;
        std::vector<int> order;  // item numbers as they ran
        std::vector<double> due; // clamped due time of each item, or when it was scheduled if later
        std::vector<double> ran; // run time of each item, in running order
    };
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < lineCount; ++i)
        relays.push_back(std::make_unique<Relay>(SerialQueue("test.delayline.load")));

    const double start = MonotonicClock::now() + 0.05;
    for (int i = 0; i < lineCount; ++i) {
        Relay& relay = *relays[i];
        relay.queue.async([&relay, start, seed = i] {
            std::mt19937 random(seed);
            std::uniform_real_distribution<double> jitter(-0.02, 0.05);
            double nominal = start;
            for (int n = 0; n < itemsPerLine; ++n) {
                nominal += 0.01;
                relay.line.schedule(nominal + jitter(random), [&relay, n] {
                    relay.order.push_back(n);
                    relay.ran.push_back(MonotonicClock::now());
                });
                // On a busy machine this block may itself run after the item's time: lateness
                // counts from the moment the item could first have run.
                relay.due.push_back(std::max(relay.line.lastDeliverAt(), MonotonicClock::now()));
            }
        });
    }
    // Wait until every item ran (bounded), rather than for a fixed time a busy machine may exceed.
    const double deadline = MonotonicClock::now() + 30;
    for (auto& relay : relays) {
        bool done = false;
        while (!done && MonotonicClock::now() < deadline) {
            relay->queue.sync(
                [&] { done = relay->order.size() == static_cast<std::size_t>(itemsPerLine); });
            if (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<double> all;
    for (auto& relay : relays) {
        relay->queue.sync([&] {
            ASSERT_EQ(relay->order.size(), static_cast<std::size_t>(itemsPerLine));
            for (int n = 0; n < itemsPerLine; ++n)
                EXPECT_EQ(relay->order[n], n);
            for (int n = 0; n < itemsPerLine; ++n) {
                EXPECT_GE(relay->ran[n] + DelayLine::tolerance, relay->due[n]);
                all.push_back(relay->ran[n] - relay->due[n]);
            }
            EXPECT_FALSE(relay->line.isArmed());
        });
    }
    std::sort(all.begin(), all.end());
    const double median = all[all.size() / 2];
    const double p99 = all[all.size() * 99 / 100];
    RecordProperty("median_lateness_us", static_cast<int>(median * 1e6));
    RecordProperty("p99_lateness_us", static_cast<int>(p99 * 1e6));
    // Order and never-early are exact; lateness depends on how busy the machine is, so only the
    // typical item is held to a bound that two loaded cores meet (p99 is recorded, about 1 ms
    // when idle); a timer that waits for a coarse tick or for the next item misses it.
    EXPECT_LT(median, 0.040);
    for (auto& relay : relays)
        relay->queue.sync([&] { relay->line.removeAll(); });
}
