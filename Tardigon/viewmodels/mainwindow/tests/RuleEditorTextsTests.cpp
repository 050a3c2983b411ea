#include "viewmodels/mainwindow/RelaunchState.h"
#include "viewmodels/mainwindow/RuleEditorTexts.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

using Strings = std::vector<std::string>;
using Tint = RelaunchBannerTexts::Tint;

TEST(RelaunchState, JoinsWithoutACommaBeforeAnd) {
    EXPECT_EQ(joinedAppLabels({}), "");
    EXPECT_EQ(joinedAppLabels({"A on X"}), "A on X");
    EXPECT_EQ(joinedAppLabels({"A", "B"}), "A and B");
    EXPECT_EQ(joinedAppLabels({"A", "B", "C"}), "A, B and C");
    EXPECT_EQ(joinedAppLabels({"A", "B", "C", "D"}), "A, B, C and D");
    // Order matters for equality.
    EXPECT_NE(RelaunchState(RelaunchState::Relaunching{{"A", "B"}}),
              RelaunchState(RelaunchState::Relaunching{{"B", "A"}}));
    EXPECT_EQ(RelaunchState(), RelaunchState(RelaunchState::Hidden{}));
}

TEST(RelaunchState, BannerTextsTable) {
    struct Case {
        RelaunchState state;
        std::string title;
        std::string message;
        std::string button;
        Tint tint;
        std::string symbol;
        bool controls;
    };
    const Case cases[] = {
        {RelaunchState::Needed{{"Maps on iPhone 15"}, "you added this rule"}, "Relaunch needed",
         "Maps on iPhone 15 was already running when you added this rule, so connections it "
         "opened earlier still bypass this rule.",
         "Relaunch", Tint::orange, "exclamationmark.triangle.fill", true},
        {RelaunchState::Needed{{"A", "B", "C"}, "the proxy started"}, "Relaunch needed",
         "These apps were already running when the proxy started, so connections they opened "
         "earlier still bypass this rule: A, B and C.",
         "Relaunch All", Tint::orange, "exclamationmark.triangle.fill", true},
        {RelaunchState::Relaunching{{"A"}}, "Relaunching A\xE2\x80\xA6",
         "Quitting and reopening so every connection goes through this rule. Any Xcode debugging "
         "session for it ends.",
         "", Tint::secondary, "", false},
        {RelaunchState::Relaunching{{"A", "B"}}, "Relaunching A and B\xE2\x80\xA6",
         "Quitting and reopening so every connection goes through this rule. Any Xcode debugging "
         "session for them ends.",
         "", Tint::secondary, "", false},
        {RelaunchState::Relaunched{{"A"}}, "Relaunched A",
         "All of its connections now go through this rule.", "", Tint::green,
         "checkmark.circle.fill", false},
        {RelaunchState::Relaunched{{"A", "B"}}, "Relaunched A and B",
         "All of their connections now go through this rule.", "", Tint::green,
         "checkmark.circle.fill", false},
        {RelaunchState::Failed{"A on X", "Unable to boot device"}, "Couldn't relaunch A on X",
         "Unable to boot device", "Try Again", Tint::red, "xmark.octagon.fill", true},
    };
    for (const Case& c : cases) {
        const RelaunchBannerTexts t = relaunchBannerTexts(c.state);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.message, c.message) << c.title;
        EXPECT_EQ(t.buttonTitle, c.button) << c.title;
        EXPECT_EQ(t.tint, c.tint) << c.title;
        EXPECT_EQ(t.symbol, c.symbol) << c.title;
        EXPECT_EQ(t.showsControls, c.controls) << c.title;
    }
}

AppRule rule(NetworkConditions conditions = NetworkConditions::unrestricted()) {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = "com.example.app";
    r.displayName = "Example";
    r.profile = ThrottleProfile{ConstantShape{conditions}};
    return r;
}

NetworkConditions builtIn(const std::string& name) {
    for (const NetworkPreset& p : NetworkConditions::presets())
        if (p.name == name)
            return p.conditions;
    return {};
}

TEST(RuleEditorTexts, NetworkStripTitles) {
    const std::vector<NetworkPreset> saved{{"Train", builtIn("3G")},
                                           {"Office", {5000, 1000, 30, 0, 0}}};
    struct Case {
        AppRule rule;
        StripTitle out;
    };
    AppRule airplane = rule(builtIn("3G"));
    airplane.failure = FailureMode::airplane();
    AppRule refuse99 = rule(builtIn("3G"));
    refuse99.failure = FailureMode::RefuseConnections{99};
    AppRule timeline = rule();
    timeline.profile = ThrottleProfile{
        TimelineShape{{{30, builtIn("Edge"), false}, {60, builtIn("LTE"), false}}, true}};
    const Case cases[] = {
        {rule(), {"No Throttling", "speedometer", false}},
        {rule(builtIn("3G")), {"3G", "speedometer", true}},
        {rule({5000, 1000, 30, 0, 0}), {"Office", "speedometer", true}},
        {rule({300, 1500, 80, 0, 0}),
         {"\xE2\x86\x93 300 kbps \xE2\x86\x91 1.5 Mbps", "speedometer", true}},
        {airplane, {"Airplane Mode", "airplane", true}},
        {refuse99, {"3G", "speedometer", true}},
        {timeline, {"Edge", "speedometer", true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(networkStripTitle(c.rule, saved), c.out) << c.out.title;
}

TEST(RuleEditorTexts, FailuresAndHostsStripTitles) {
    AppRule r = rule();
    EXPECT_EQ(failuresStripTitle(r), (StripTitle{"No Failures", "bolt.horizontal", false}));
    r.failure = FailureMode::airplane();
    EXPECT_EQ(failuresStripTitle(r).title, "No Failures");
    r.failure = FailureMode::RefuseConnections{99};
    EXPECT_EQ(failuresStripTitle(r).title, "Refuse 99% of connections");
    r.failure = FailureMode::NoResponse{};
    r.endpointFailures = std::vector<EndpointFailure>(2);
    EXPECT_EQ(failuresStripTitle(r),
              (StripTitle{"Requests time out \xC2\xB7 2 endpoints", "bolt.horizontal", true}));
    r.failure.reset();
    r.endpointFailures = std::vector<EndpointFailure>(1);
    EXPECT_EQ(failuresStripTitle(r).title, "1 endpoint");
    r.endpointFailures = std::vector<EndpointFailure>{};
    EXPECT_FALSE(failuresStripTitle(r).highlighted);

    struct Case {
        std::optional<HostFilter> hosts;
        const char* title;
    };
    const Case cases[] = {
        {std::nullopt, "All Hosts"},
        {HostFilter{HostFilter::Mode::only, {}}, "All Hosts"},
        {HostFilter{HostFilter::Mode::except, {"ads.example.com"}}, "Except ads.example.com"},
        {HostFilter{HostFilter::Mode::only, {"a.com", "b.com", "c.com"}}, "Only a.com +2"},
    };
    for (const Case& c : cases) {
        r.hosts = c.hosts;
        EXPECT_EQ(hostsStripTitle(r), (StripTitle{c.title, "globe", false}));
    }
}

TEST(RuleEditorTexts, StatsLineTable) {
    RuleStats quiet;
    quiet.activeFlows = 1;
    RuleStats busy;
    busy.activeFlows = 5;
    busy.isOffline = true;
    busy.failedConnections = 2;
    busy.droppedDatagrams = 5;
    AppRule on = rule();
    AppRule off = rule();
    off.isEnabled = false;
    AppRule simulatorOff = off;
    simulatorOff.simulator = SimulatorScope{};
    const char* offText = "Off. Turn on Watching to see this app's traffic.";
    struct Case {
        std::optional<AppRule> rule;
        std::optional<RuleStats> stats;
        double down;
        double up;
        bool monitoring;
        StatsLine out;
    };
    const Case cases[] = {
        {on,
         quiet,
         1258291.2,
         24576,
         false,
         {"\xE2\x86\x93 1.2 MB/s  \xC2\xB7  \xE2\x86\x91 24 KB/s  \xC2\xB7  1 connection", false}},
        {on,
         busy,
         -5,
         std::numeric_limits<double>::infinity(),
         false,
         {"\xE2\x86\x93 0 KB/s  \xC2\xB7  \xE2\x86\x91 0 KB/s  \xC2\xB7  5 connections  \xC2\xB7  "
          "offline now  \xC2\xB7  2 refused or cut off  \xC2\xB7  5 UDP packets dropped",
          true}},
        {on,
         RuleStats{},
         0,
         0,
         false,
         {"\xE2\x86\x93 0 KB/s  \xC2\xB7  \xE2\x86\x91 0 KB/s  \xC2\xB7  0 connections", false}},
        {on, std::nullopt, 0, 0, false, {"Waiting for the proxy to start\xE2\x80\xA6", false}},
        {off, quiet, 100, 100, true, {offText, false}}, // statistics of a rule that is off
        {simulatorOff,
         std::nullopt,
         0,
         0,
         true,
         {"Seeing requests, but not changing anything. Turn on Watching to apply network "
          "conditions.",
          false}},
        {simulatorOff, std::nullopt, 0, 0, false, {offText, false}},
        {std::nullopt, quiet, 0, 0, true, {offText, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statsLine(c.rule, c.stats, c.down, c.up, c.monitoring), c.out) << c.out.text;
    EXPECT_EQ(idleListText(on), "");
    EXPECT_EQ(idleListText(off), "Not watching.");
    EXPECT_EQ(idleListText(std::nullopt), "Not watching.");
}

TEST(RuleEditorTexts, ProfileNoteOnlyForChangingProfiles) {
    EXPECT_EQ(profileNote(rule().profile, {}), "");
    const ThrottleProfile wave{WaveShape{builtIn("Edge"), builtIn("LTE"), 60, WaveForm::sine}};
    EXPECT_EQ(profileNote(wave, {}), "This rule uses a changing profile (Sine wave \xC2\xB7 60 s "
                                     "period). Choosing a preset replaces it.");
}

} // namespace
} // namespace tardigon
