#include "viewmodels/mainwindow/RelaunchCoordination.h"

#include <gtest/gtest.h>

namespace tardigon::relaunch_coordination_tests {
namespace {

const std::string device = "4F2A61C3-0000-4000-8000-00000000000A";

RunningSimulatorApp running(const std::string& bundle, const std::string& name, int pid,
                            double launched) {
    RunningSimulatorApp app;
    app.app.bundleIdentifier = bundle;
    app.app.name = name;
    app.deviceUDID = device;
    app.deviceName = "iPhone 15";
    app.pid = pid;
    app.launchDate = launched;
    return app;
}

AppRule simulatorRule(const std::string& app, bool enabled = true) {
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = app;
    rule.displayName = app;
    rule.simulator = SimulatorScope();
    rule.isEnabled = enabled;
    return rule;
}

TEST(RelaunchNeeds, ReasonFollowsTheLaterOfProxyStartAndCoverageChange) {
    const double connected = 1000;
    struct Case {
        const char* what;
        std::optional<CoverageStart> coverage;
        double launched;
        std::optional<std::string> reason; // none: no need
    };
    const Case cases[] = {
        {"launched before the proxy, rule older", CoverageStart{500, "you added this rule"}, 900,
         "the proxy started"},
        {"rule added after the proxy and the launch", CoverageStart{1200, "you added this rule"},
         1100, "you added this rule"},
        {"enabled later", CoverageStart{1200, "you started watching it"}, 1100,
         "you started watching it"},
        {"launched after both", CoverageStart{1200, "you added this rule"}, 1300, std::nullopt},
        {"no coverage entry, launched after the proxy", std::nullopt, 1001, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThrottleConfiguration configuration;
        configuration.rules = {simulatorRule("com.example.maps")};
        std::map<UUID, CoverageStart> coverage;
        if (c.coverage)
            coverage[configuration.rules[0].id] = *c.coverage;
        auto needs = findAppsNeedingRelaunch({running("com.example.maps", "Maps", 7, c.launched)},
                                             configuration, coverage, connected);
        if (!c.reason) {
            EXPECT_TRUE(needs.empty());
            continue;
        }
        ASSERT_EQ(needs.size(), 1u);
        EXPECT_EQ(needs[0].first, configuration.rules[0].id);
        EXPECT_EQ(needs[0].second.reason, *c.reason);
    }
}

TEST(RelaunchNeeds, AppsOfOneRuleShareAnEntryAndUncoveredAppsNeedNothing) {
    ThrottleConfiguration configuration;
    configuration.rules = {simulatorRule("*"), simulatorRule("com.example.off", false)};
    auto needs = findAppsNeedingRelaunch(
        {running("com.example.maps", "Maps", 7, 10), running("com.example.news", "News", 8, 20)},
        configuration, {}, 1000);
    ASSERT_EQ(needs.size(), 1u);
    ASSERT_EQ(needs[0].second.apps.size(), 2u);
    EXPECT_EQ(relaunchLabel(needs[0].second.apps[1]), "News on iPhone 15");

    ThrottleConfiguration disabledOnly;
    disabledOnly.rules = {simulatorRule("com.example.maps", false)};
    EXPECT_TRUE(findAppsNeedingRelaunch({running("com.example.maps", "Maps", 7, 10)}, disabledOnly,
                                        {}, 1000)
                    .empty());
}

struct Coordinator : ::testing::Test {
    UUID rule = UUID::random();
    RunningSimulatorApp maps = running("com.example.maps", "Maps", 7, 10);
    RunningSimulatorApp news = running("com.example.news", "News", 8, 10);
    RelaunchCoordinator coordinator;

    RelaunchNeeds needsOf(std::vector<RunningSimulatorApp> apps) {
        return {{rule, RelaunchNeed{std::move(apps), "the proxy started"}}};
    }
};

TEST_F(Coordinator, AutomaticRelaunchAsksOncePerProcessAndNotWhileOtherWorkRuns) {
    EXPECT_FALSE(coordinator.storeNeeds(needsOf({maps}), false, false));
    EXPECT_FALSE(coordinator.storeNeeds(needsOf({maps}), true, true)); // launching with monitoring
    auto first = coordinator.storeNeeds(needsOf({maps}), true, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->apps, std::vector{maps});
    ASSERT_TRUE(coordinator.begin(*first));
    EXPECT_FALSE(coordinator.storeNeeds(needsOf({maps, news}), true, false)); // one under way
    coordinator.finish({{maps, "quit failed"}});
    // The same process still needs it: not again; a new process is judged afresh.
    EXPECT_FALSE(coordinator.storeNeeds(needsOf({maps}), true, false));
    auto second = coordinator.storeNeeds(needsOf({maps, news}), true, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->apps, std::vector{news});
}

TEST_F(Coordinator, BannerStatesByPriority) {
    using R = RelaunchState;
    EXPECT_EQ(coordinator.state(std::nullopt), R{});
    coordinator.storeNeeds(needsOf({maps}), false, false);
    EXPECT_EQ(coordinator.state(rule), R(R::Needed{{"Maps on iPhone 15"}, "the proxy started"}));
    EXPECT_EQ(coordinator.state(UUID::random()), R{});

    ASSERT_TRUE(coordinator.begin(coordinator.allNeeded()));
    EXPECT_FALSE(coordinator.begin(coordinator.allNeeded())); // one at a time
    EXPECT_EQ(coordinator.state(rule), R(R::Relaunching{{"Maps on iPhone 15"}}));
    EXPECT_TRUE(coordinator.candidateNames().empty());

    // Failed while the need persists; hidden once it is gone.
    coordinator.finish({{maps, "The app could not be opened."}, {news, "second"}});
    EXPECT_EQ(coordinator.state(rule),
              R(R::Failed{"Maps on iPhone 15", "The app could not be opened."}));
    coordinator.storeNeeds({}, false, false);
    EXPECT_EQ(coordinator.state(rule), R{});

    // A success shows until its own hide; an older hide leaves a newer result alone.
    coordinator.storeNeeds(needsOf({maps}), false, false);
    ASSERT_TRUE(coordinator.begin(coordinator.allNeeded()));
    const auto firstSerial = coordinator.finish({});
    coordinator.storeNeeds({}, false, false);
    EXPECT_EQ(coordinator.state(rule), R(R::Relaunched{{"Maps on iPhone 15"}}));
    ASSERT_TRUE(coordinator.begin({{news}, {rule}}));
    coordinator.finish({});
    EXPECT_FALSE(coordinator.hideResult(firstSerial));
    EXPECT_EQ(coordinator.state(rule), R(R::Relaunched{{"News on iPhone 15"}}));
}

TEST_F(Coordinator, NothingRecordedMeansNothingToRelaunch) {
    EXPECT_FALSE(coordinator.begin(coordinator.allNeeded()));
    coordinator.storeNeeds(needsOf({maps, news}), false, false);
    EXPECT_EQ(coordinator.candidateNames(),
              (std::vector<std::string>{"Maps on iPhone 15", "News on iPhone 15"}));
}

} // namespace
} // namespace tardigon::relaunch_coordination_tests
