#include "viewmodels/mainwindow/RuleRates.h"

#include <gtest/gtest.h>

#include <limits>

namespace tardigon {
namespace {

RuleStats record(const UUID& rule, std::uint64_t down, std::uint64_t up) {
    RuleStats stats;
    stats.ruleID = rule;
    stats.bytesDownloaded = down;
    stats.bytesUploaded = up;
    return stats;
}

TEST(RuleRateTracker, FirstReplyGivesNoRatesThenDifferencesOverTheClock) {
    UUID a = UUID::random();
    UUID b = UUID::random();
    RuleRateTracker tracker;
    auto rates = tracker.arrived({record(a, 1000, 100)}, 10.0);
    EXPECT_TRUE(rates.empty());
    auto selected = selectedRuleStats(a, {record(a, 1000, 100)}, rates);
    ASSERT_TRUE(selected.stats);
    EXPECT_EQ(selected.rates, (ByteRates{0, 0}));

    rates = tracker.arrived({record(a, 5000, 300), record(b, 10, 10)}, 12.0);
    EXPECT_EQ(rates.at(a), (ByteRates{2000, 100}));
    EXPECT_FALSE(rates.contains(b));

    // The extension restarted: its counters began again.
    rates = tracker.arrived({record(a, 400, 500), record(b, 30, 10)}, 13.0);
    EXPECT_EQ(rates.at(a), (ByteRates{0, 200}));
    EXPECT_EQ(rates.at(b), (ByteRates{20, 0}));
    // ... and the new value is the reference for the next tick.
    rates = tracker.arrived({record(a, 1400, 500)}, 14.0);
    EXPECT_EQ(rates.at(a), (ByteRates{1000, 0}));

    // The same or an earlier clock value gives no rate.
    EXPECT_TRUE(tracker.arrived({record(a, 9999, 9999)}, 14.0).empty());
    EXPECT_TRUE(tracker.arrived({record(a, 99999, 99999)}, 13.5).empty());

    // An empty reply changes nothing; a rule missing from the reply gets no statistics.
    EXPECT_TRUE(tracker.arrived({}, 20.0).empty());
    auto missing = selectedRuleStats(UUID::random(), {record(a, 1, 1)}, rates);
    EXPECT_FALSE(missing.stats);
    EXPECT_EQ(missing.rates, (ByteRates{0, 0}));

    // After a disconnect the first reply again has no rates.
    tracker.clear();
    EXPECT_TRUE(tracker.arrived({record(a, 200000, 1)}, 30.0).empty());
}

TEST(RuleRateTracker, HugeCountersDoNotOverflowTheDifference) {
    UUID a = UUID::random();
    RuleRateTracker tracker;
    const auto top = std::numeric_limits<std::uint64_t>::max();
    tracker.arrived({record(a, 0, top)}, 1.0);
    auto rates = tracker.arrived({record(a, top, 0)}, 2.0);
    EXPECT_EQ(rates.at(a).download, static_cast<double>(top));
    EXPECT_EQ(rates.at(a).upload, 0);
}

} // namespace
} // namespace tardigon
