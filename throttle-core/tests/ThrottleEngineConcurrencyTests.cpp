#include "shaping/ThrottleEngine.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tardigon {
namespace {

// The provider applies configurations and answers statistics while relays look up and use
// shapers on their own threads.
TEST(ThrottleEngineConcurrency, ApplyWhileRelaysShapeAndStatsAreRead) {
    ThrottleEngine engine;
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.app";
    rule.displayName = "Example";
    NetworkConditions slow;
    slow.downloadKbps = 1000;
    slow.latencyMs = 100;
    rule.profile = ThrottleProfile{ConstantShape{slow}};
    AppRule changed = rule;
    changed.profile = ThrottleProfile{ConstantShape{}};
    changed.failure = FailureMode{FailureMode::DropConnections{5}};
    engine.apply(ThrottleConfiguration{{rule}}, 0);

    std::atomic<bool> running{true};
    std::atomic<long long> delivered{0};
    std::vector<std::thread> relays;
    for (int t = 0; t < 8; ++t) {
        relays.emplace_back([&] {
            double now = 0;
            while (running.load()) {
                now += 0.001;
                auto shaper = engine.shaperForSigningIdentifier("com.example.app");
                ASSERT_NE(shaper, nullptr);
                shaper->flowStarted();
                auto decision = shaper->schedule(1000, TrafficDirection::download, false, now);
                if (decision.asDeliver()) {
                    shaper->recordDelivered(1000, TrafficDirection::download);
                    ++delivered;
                }
                (void)shaper->cutReason(now - 1, now);
                shaper->flowEnded();
            }
        });
    }
    std::thread provider([&] {
        for (int i = 0; i < 2000; ++i) {
            engine.apply(ThrottleConfiguration{{i % 2 ? changed : rule}}, i * 0.01);
            for (const auto& stats : engine.stats(i * 0.01))
                EXPECT_EQ(stats.ruleID, rule.id);
            engine.clearActivity(rule.id);
        }
        running = false;
    });
    provider.join();
    for (auto& relay : relays)
        relay.join();

    auto stats = engine.stats(100);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].bytesDownloaded, static_cast<std::uint64_t>(delivered.load()) * 1000);
    EXPECT_EQ(stats[0].activeFlows, 0);
}

} // namespace
} // namespace tardigon
