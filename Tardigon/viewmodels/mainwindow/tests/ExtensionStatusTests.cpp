#include "viewmodels/mainwindow/ExtensionStatus.h"
#include "viewmodels/mainwindow/GettingStartedSteps.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

using E = ExtensionPhase;
using P = ProxyPhase;
using C = SemanticColor;

ExtensionStatusInput input(E extension, P proxy = P::invalid) {
    ExtensionStatusInput in;
    in.extension = extension;
    in.proxy = proxy;
    in.hasRules = true;
    return in;
}

TEST(ExtensionStatus, TableOfPillNoticeHintAndButtons) {
    struct Case {
        const char* what;
        ExtensionStatusInput in;
        std::string pill;
        C color;
        bool notice;
        std::string hint;
        bool install;
        bool turnOn;
    };
    auto failed = input(E::failed);
    failed.failureMessage = "The helper could not install the unit.";
    auto idle = input(E::ready, P::disconnected);
    idle.isIdle = true;
    auto noRules = idle;
    noRules.hasRules = false;
    auto watchingNone = input(E::ready, P::connected);
    auto watching = input(E::ready, P::connected);
    watching.watching = 2;
    watching.throttled = 1;
    auto watchingOnly = watching;
    watchingOnly.throttled = 0;
    // As root the application's own question is up with its Install: the banner offers none.
    auto rootApproval = input(E::needsApproval);
    rootApproval.asRoot = true;
    const Case cases[] = {
        {"first run", input(E::unknown), "Needs setup", C::systemOrange, false, "", false, false},
        {"activating", input(E::activating), "Checking extension…", C::systemGray, false, "", false,
         false},
        {"approval", input(E::needsApproval), "Needs approval", C::systemOrange, true, "", true,
         false},
        {"approval asked in the application", rootApproval, "Needs approval", C::systemOrange, true,
         "", false, false},
        {"failed", failed, "Extension unavailable", C::systemRed, true, "", true, false},
        {"idle", idle, "Ready", C::systemGreen, false,
         "Nothing is being watched. Press ▶ next to an app to start.", false, false},
        {"idle without rules", noRules, "Ready", C::systemGreen, false,
         "Add an app with + to watch its traffic.", false, false},
        {"connected watching none", watchingNone, "Ready", C::systemGreen, false,
         "Nothing is being watched. Press ▶ next to an app to start.", false, false},
        {"connected watching", watching, "Watching 2 apps · 1 throttled", C::systemGreen, false,
         "Other apps aren't affected.", false, false},
        {"watching, nothing throttled", watchingOnly, "Watching 2 apps", C::systemGreen, false,
         "Nothing is throttled. Choose a preset or failure to change that.", false, false},
        {"connecting", input(E::ready, P::connecting), "Starting…", C::systemYellow, false, "",
         false, false},
        {"invalid", input(E::ready, P::invalid), "Starting…", C::systemYellow, false, "", false,
         false},
        {"proxy off", input(E::ready, P::disconnected), "Proxy off", C::systemOrange, true, "",
         false, true},
        {"disconnecting", input(E::ready, P::disconnecting), "Proxy off", C::systemOrange, true, "",
         false, true},
    };
    for (const auto& c : cases) {
        auto status = extensionStatus(c.in);
        EXPECT_EQ(status.pillText, c.pill) << c.what;
        EXPECT_EQ(status.color, c.color) << c.what;
        EXPECT_EQ(status.notice.has_value(), c.notice) << c.what;
        EXPECT_EQ(status.hint, c.hint) << c.what;
        EXPECT_EQ(status.showsInstall, c.install) << c.what;
        EXPECT_EQ(status.showsTurnOn, c.turnOn) << c.what;
        EXPECT_EQ(status.toolTip(), status.notice.value_or(c.hint)) << c.what;
    }
    EXPECT_EQ(extensionStatus(failed).notice, "The helper could not install the unit.");
    // The approval notice speaks of the password prompt, not of a settings pane.
    EXPECT_EQ(extensionStatus(input(E::needsApproval)).notice->find("System Settings"),
              std::string::npos);
}

TEST(ExtensionStatus, ErrorOverridesNoticeAndColourAndOffersTurnOnOnlyWhenReadyAndDown) {
    struct Case {
        ExtensionStatusInput in;
        bool turnOn;
    };
    auto withError = [](ExtensionStatusInput in) {
        in.lastError = "Couldn't start the proxy.";
        return in;
    };
    auto connected = input(E::ready, P::connected);
    connected.watching = 1;
    const Case cases[] = {
        {withError(connected), false},
        {withError(input(E::ready, P::disconnected)), true},
        {withError(input(E::ready, P::connecting)), true},
        {withError(input(E::needsApproval)), false},
        {withError(input(E::unknown)), false},
    };
    for (const auto& c : cases) {
        auto status = extensionStatus(c.in);
        auto plain = c.in;
        plain.lastError.reset();
        EXPECT_EQ(status.notice, "Couldn't start the proxy.");
        EXPECT_EQ(status.color, C::systemRed);
        EXPECT_EQ(status.showsTurnOn, c.turnOn) << status.pillText;
        EXPECT_EQ(status.pillText, extensionStatus(plain).pillText);
        EXPECT_EQ(status.showsInstall, extensionStatus(plain).showsInstall);
    }
}

// The proxy off with the extension ready: the notice and the first step name systemctl as a way
// it may have stopped only where systemd runs.
TEST(ExtensionStatus, ProxyOffNamesSystemctlOnlyWhereSystemdRuns) {
    for (bool systemd : {true, false}) {
        SCOPED_TRACE(systemd);
        auto in = input(E::ready, P::disconnected);
        in.systemdRuns = systemd;
        const std::string why = systemd ? "It may have been stopped outside Tardigon, for example "
                                          "with systemctl."
                                        : "It may have been stopped outside Tardigon.";
        EXPECT_EQ(extensionStatus(in).notice,
                  "The proxy is off, so nothing is watched or throttled. " + why);
        EXPECT_EQ(gettingStartedSteps(in).at(0).detail,
                  "It's off, so nothing is watched or throttled. " + why);
    }
}

TEST(ExtensionChangeTracker, AppliesOnceOnReadyAndPushesOnceOnConnected) {
    ExtensionChangeTracker tracker;
    using A = ExtensionChangeActions;
    EXPECT_EQ(tracker.change(E::activating, P::invalid), (A{false, false, false}));
    EXPECT_EQ(tracker.change(E::ready, P::invalid), (A{true, false, false}));
    EXPECT_EQ(tracker.change(E::ready, P::connecting), (A{false, false, true}));
    EXPECT_EQ(tracker.change(E::ready, P::connected), (A{false, true, true}));
    EXPECT_EQ(tracker.change(E::ready, P::connected), (A{false, false, false}));
    EXPECT_EQ(tracker.change(E::ready, P::disconnected), (A{false, false, true}));
    EXPECT_EQ(tracker.change(E::ready, P::connected), (A{false, true, true}));

    // Started with the proxy already connected: the first change both applies and pushes.
    ExtensionChangeTracker fresh;
    EXPECT_EQ(fresh.change(E::ready, P::connected), (A{true, true, true}));
}

} // namespace
} // namespace tardigon
