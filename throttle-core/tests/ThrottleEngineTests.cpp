#include "shaping/ThrottleEngine.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tardigon::throttle_engine_tests {
namespace {

const UUID idA = *UUID::fromString("00000000-0000-0000-0000-0000000000A1");
const UUID idB = *UUID::fromString("00000000-0000-0000-0000-0000000000B2");

ThrottleProfile constant(NetworkConditions conditions) {
    return ThrottleProfile{ConstantShape{conditions}};
}

NetworkConditions latency(double ms) {
    NetworkConditions conditions;
    conditions.latencyMs = ms;
    return conditions;
}

AppRule macRule(const UUID& id, std::string identifier, double latencyMs = 200) {
    AppRule rule;
    rule.id = id;
    rule.appIdentifier = std::move(identifier);
    rule.displayName = rule.appIdentifier;
    rule.profile = constant(latency(latencyMs));
    return rule;
}

ThrottleConfiguration configurationOf(std::vector<AppRule> rules) {
    return ThrottleConfiguration{std::move(rules)};
}

std::optional<RuleStats> statsOf(const ThrottleEngine& engine, const UUID& id, double now) {
    for (const auto& stats : engine.stats(now))
        if (stats.ruleID == id)
            return stats;
    return std::nullopt;
}

TEST(ThrottleEngine, NewEngineThrottlesNothing) {
    ThrottleEngine engine;
    EXPECT_TRUE(engine.stats(5).empty());
    EXPECT_FALSE(engine.mightThrottle("com.example.app"));
    EXPECT_EQ(engine.shaper(FlowSource{"com.example.app"}), nullptr);
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.example.app"), nullptr);
}

TEST(ThrottleEngine, FindsTheShaperOfTheCoveringRule) {
    ThrottleEngine engine;
    AppRule hostLimited = macRule(idB, "com.example.browser");
    hostLimited.hosts = HostFilter{HostFilter::Mode::only, {"example.com"}};
    engine.apply(configurationOf({macRule(idA, "com.example.app"), hostLimited}), 0);

    EXPECT_TRUE(engine.mightThrottle("com.example.app"));
    EXPECT_TRUE(engine.mightThrottle("com.example.app.widget"));
    EXPECT_FALSE(engine.mightThrottle("com.other"));
    auto shaper = engine.shaper(FlowSource{"com.example.app.widget"});
    ASSERT_NE(shaper, nullptr);
    EXPECT_EQ(shaper->ruleID(), idA);
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.example.app.widget"), shaper);
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.other"), nullptr);

    FlowSource noHost{"com.example.browser"};
    EXPECT_TRUE(engine.hasHostRule(noHost));
    EXPECT_EQ(engine.shaper(noHost), nullptr);
    FlowSource withHost{"com.example.browser", std::nullopt, "api.example.com"};
    ASSERT_NE(engine.shaper(withHost), nullptr);
    EXPECT_EQ(engine.shaper(withHost)->ruleID(), idB);
}

TEST(ThrottleEngine, UnchangedRuleKeepsItsShaperClocksAndCounters) {
    ThrottleEngine engine;
    auto configuration = configurationOf({macRule(idA, "com.example.app")});
    engine.apply(configuration, 10);
    auto shaper = engine.shaperForSigningIdentifier("com.example.app");
    ASSERT_NE(shaper, nullptr);
    EXPECT_EQ(statsOf(engine, idA, 10)->elapsedSeconds, 0);
    shaper->recordDelivered(1000, TrafficDirection::download);

    // Only what the engine does not compare changes: the name and the identifier used to match.
    configuration.rules[0].displayName = "Renamed";
    engine.apply(configuration, 40);
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.example.app"), shaper);
    auto stats = statsOf(engine, idA, 40);
    EXPECT_EQ(stats->elapsedSeconds, 30);
    EXPECT_EQ(stats->bytesDownloaded, 1000u);
}

TEST(ThrottleEngine, RestartsOnlyTheClockOfWhatChanged) {
    ThrottleEngine engine;
    AppRule rule = macRule(idA, "com.example.app");
    engine.apply(configurationOf({rule}), 0);
    auto shaper = engine.shaperForSigningIdentifier("com.example.app");
    shaper->recordDelivered(500, TrafficDirection::upload);
    shaper->flowStarted();

    // A new failure mode at 100: the failure clock restarts, so a flow opened before it is
    // reset and one opened at that moment is not; the profile clock runs on.
    rule.failure = FailureMode{FailureMode::RefuseConnections{0}};
    engine.apply(configurationOf({rule}), 100);
    EXPECT_EQ(shaper->cutReason(99.5, 101), "Reset so the app reconnects");
    EXPECT_EQ(shaper->cutReason(100, 101), std::nullopt);
    EXPECT_EQ(statsOf(engine, idA, 101)->elapsedSeconds, 101);

    // The same failure again, and new host patterns: neither clock restarts.
    rule.hosts = HostFilter{HostFilter::Mode::only, {"example.com"}};
    engine.apply(configurationOf({rule}), 150);
    EXPECT_EQ(shaper->cutReason(120, 151), std::nullopt);
    EXPECT_EQ(shaper->cutReason(99.5, 151), "Reset so the app reconnects");
    EXPECT_EQ(statsOf(engine, idA, 151)->elapsedSeconds, 151);
    EXPECT_TRUE(shaper->covers("api.example.com"));
    EXPECT_FALSE(shaper->covers("example.org"));

    // New conditions restart the profile clock and keep the counters.
    rule.profile = constant(latency(400));
    engine.apply(configurationOf({rule}), 200);
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.example.app"), nullptr); // host-limited now
    auto stats = statsOf(engine, idA, 205);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->elapsedSeconds, 5);
    EXPECT_EQ(stats->current.latencyMs, 400);
    EXPECT_EQ(stats->bytesUploaded, 500u);
    EXPECT_EQ(stats->activeFlows, 1);
    EXPECT_EQ(shaper->cutReason(99.5, 205), "Reset so the app reconnects");
}

TEST(ThrottleEngine, DisabledOrRemovedRulesLetGoOfTheirShapers) {
    struct Case {
        const char* name;
        std::vector<AppRule> (*without)(AppRule rule);
    };
    const Case cases[] = {
        {"disabled",
         [](AppRule rule) {
             rule.isEnabled = false;
             return std::vector<AppRule>{rule};
         }},
        {"removed", [](AppRule) { return std::vector<AppRule>{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThrottleEngine engine;
        AppRule rule = macRule(idA, "com.example.app", 200);
        engine.apply(configurationOf({rule, macRule(idB, "com.example.other")}), 0);
        auto held = engine.shaperForSigningIdentifier("com.example.app");
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->schedule(1000, TrafficDirection::upload, false, 10),
                  ShapingDecision::deliver(10.1, 10));
        held->recordDelivered(1000, TrafficDirection::upload);

        auto rules = c.without(rule);
        rules.push_back(macRule(idB, "com.example.other"));
        engine.apply(configurationOf(rules), 20);
        EXPECT_FALSE(statsOf(engine, idA, 20));
        EXPECT_TRUE(statsOf(engine, idB, 20));
        EXPECT_EQ(engine.shaperForSigningIdentifier("com.example.app"), nullptr);
        // The relay still holding it now passes unshaped.
        EXPECT_EQ(held->schedule(1000, TrafficDirection::upload, false, 30),
                  ShapingDecision::deliver(30, 30));

        engine.apply(configurationOf({rule, macRule(idB, "com.example.other")}), 40);
        auto fresh = engine.shaperForSigningIdentifier("com.example.app");
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, held);
        EXPECT_EQ(statsOf(engine, idA, 40)->bytesUploaded, 0u);
    }
}

TEST(ThrottleEngine, EmptyOrDisabledConfigurationsShapeNothing) {
    ThrottleEngine engine;
    engine.apply(configurationOf({macRule(idA, "com.example.app"), macRule(idB, "com.b")}), 0);
    auto held = engine.shaperForSigningIdentifier("com.b");
    engine.apply(ThrottleConfiguration{}, 1);
    EXPECT_TRUE(engine.stats(1).empty());
    EXPECT_FALSE(engine.mightThrottle("com.b"));
    EXPECT_EQ(held->conditions(2), NetworkConditions{});

    AppRule disabled = macRule(idA, "com.example.app");
    disabled.isEnabled = false;
    engine.apply(configurationOf({disabled}), 2);
    EXPECT_TRUE(engine.stats(2).empty());
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.example.app"), nullptr);
}

TEST(ThrottleEngine, ClearActivityClearsTheLogAndTheFailureCounters) {
    ThrottleEngine engine;
    AppRule rule = macRule(idA, "com.example.app");
    rule.failure = FailureMode{FailureMode::RefuseConnections{100}};
    engine.apply(configurationOf({rule}), 0);
    auto shaper = engine.shaperForSigningIdentifier("com.example.app");
    EXPECT_TRUE(shaper->shouldRefuseNewFlow(1));
    shaper->recordDelivered(10, TrafficDirection::download);
    engine.connectionLog()
        .open(idA, "a.example", "443", Transport::tcp, 1)
        ->close("Refused", true, 1);
    // A rule without a shaper: only its log is cleared.
    engine.connectionLog()
        .open(idB, "b.example", "443", Transport::tcp, 1)
        ->close("Closed", false, 1);

    engine.clearActivity(idA);
    engine.clearActivity(idB);
    EXPECT_EQ(engine.connectionLog().activity(idA, 2), ConnectionActivity{});
    EXPECT_EQ(engine.connectionLog().activity(idB, 2), ConnectionActivity{});
    auto stats = statsOf(engine, idA, 2);
    EXPECT_EQ(stats->failedConnections, 0u);
    EXPECT_EQ(stats->bytesDownloaded, 10u);
}

TEST(ThrottleEngine, RulesSharingAnIDUseTheFirst) {
    ThrottleEngine engine;
    engine.apply(configurationOf({macRule(idA, "com.first", 100), macRule(idA, "com.second", 300)}),
                 0);
    EXPECT_EQ(engine.stats(0).size(), 1u);
    auto first = engine.shaperForSigningIdentifier("com.first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->conditions(0).latencyMs, 100);
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.second"), nullptr);

    engine.apply(configurationOf({macRule(idA, "com.first", 100), macRule(idA, "com.second", 100)}),
                 10);
    EXPECT_EQ(engine.shaperForSigningIdentifier("com.first"), first);
    EXPECT_EQ(statsOf(engine, idA, 10)->elapsedSeconds, 10);
}

} // namespace
} // namespace tardigon::throttle_engine_tests
