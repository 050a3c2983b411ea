#include <gtest/gtest.h>

#include <cmath>

#include "shaping/BandwidthPacer.h"
#include "shaping/MonotonicClock.h"
#include "shaping/OrderedDelivery.h"
#include "shaping/ShapingDecision.h"

using namespace tardigon;

TEST(BandwidthPacer, BookingsQueueAtTheRate) {
    BandwidthPacer pacer;
    EXPECT_EQ(pacer.backlog(5), 0); // new
    EXPECT_EQ(pacer.reserve(12500, 100, 10), 11.0);
    EXPECT_EQ(pacer.reserve(6250, 100, 10.5), 11.5);
    EXPECT_EQ(pacer.backlog(10.5), 1.0);
    EXPECT_EQ(pacer.backlog(12), 0);
    // Unlimited forgets what was booked.
    EXPECT_EQ(pacer.reserve(1 << 30, std::nullopt, 10.6), 10.6);
    EXPECT_EQ(pacer.backlog(10.6), 0);
    // A rate change applies to the next booking only.
    EXPECT_EQ(pacer.reserve(1250, 10, 10.6), 11.6);
    EXPECT_EQ(pacer.reserve(2500, 20, 10.6), 12.6);
}

TEST(BandwidthPacer, IdleTimeIsNotSavedUp) {
    BandwidthPacer pacer;
    EXPECT_EQ(pacer.reserve(12500, 100, 10), 11.0);
    EXPECT_EQ(pacer.reserve(125, 1, 20), 21.0);
    EXPECT_EQ(pacer.reserve(0, 1, 21), 21.0); // nothing to send finishes at once behind the queue
    EXPECT_EQ(pacer.reserve(-125, 1, 20.5), 21.0); // a negative count books nothing
}

TEST(BandwidthPacer, NothingPassesWithoutBandwidth) {
    for (double rate : {0.0, -5.0, std::nan("")}) {
        BandwidthPacer pacer;
        pacer.reserve(125000, 1, 0); // 1000 s booked
        EXPECT_EQ(pacer.reserve(1, rate, 3), std::nullopt) << rate;
        EXPECT_EQ(pacer.backlog(3), 0) << rate;
    }
}

TEST(OrderedDelivery, NeverGoesBackwards) {
    OrderedDelivery line;
    EXPECT_EQ(line.lastDeliverAt, 0);
    EXPECT_EQ(line.clamp(5), 5);
    EXPECT_EQ(line.clamp(4), 5);
    EXPECT_EQ(line.clamp(6), 6);
    EXPECT_EQ(line.lastDeliverAt, 6);
}

TEST(ShapingDecision, EqualityByCaseAndValues) {
    EXPECT_EQ(ShapingDecision::deliver(1, 2), ShapingDecision::deliver(1, 2));
    EXPECT_NE(ShapingDecision::deliver(1, 2), ShapingDecision::deliver(1, 3));
    EXPECT_NE(ShapingDecision::deliver(1, 2), ShapingDecision::deliver(0, 2));
    EXPECT_NE(ShapingDecision::drop(1), ShapingDecision::blocked(1));
    EXPECT_EQ(ShapingDecision::blocked(1), ShapingDecision::blocked(1));
    EXPECT_EQ(ShapingDecision::drop(1).asDrop()->resumeAt, 1);
    EXPECT_EQ(ShapingDecision::drop(1).asDeliver(), nullptr);
}

TEST(MonotonicClock, FollowsUptimeAndNeverGoesBack) {
    double first = MonotonicClock::now();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_NEAR(first, static_cast<double>(ts.tv_sec), 1.0);
    double last = first;
    for (int i = 0; i < 10000; ++i) {
        double now = MonotonicClock::now();
        ASSERT_GE(now, last);
        last = now;
    }
}
