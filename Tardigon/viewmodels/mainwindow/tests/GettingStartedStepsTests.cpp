#include "viewmodels/mainwindow/GettingStartedSteps.h"

#include <gtest/gtest.h>

namespace tardigon::getting_started_steps_tests {
namespace {

using E = ExtensionPhase;
using P = ProxyPhase;
using S = StepState;
using C = SemanticColor;

// With rules, one more rule is on than changes traffic (a rule that only watches), so a step
// that read the watched count where it means the throttled one shows.
ExtensionStatusInput state(E extension, P proxy, bool hasRules, bool idle = false,
                           int throttled = 0) {
    ExtensionStatusInput in;
    in.extension = extension;
    in.proxy = proxy;
    in.hasRules = hasRules;
    in.isIdle = idle;
    in.watching = hasRules ? throttled + 1 : 0;
    in.throttled = throttled;
    in.failureMessage = "The helper could not be installed.";
    return in;
}

TEST(GettingStartedSteps, ExtensionStepFollowsTheStateAndOffersItsButtons) {
    struct Case {
        ExtensionStatusInput in;
        std::string title;
        S state;
        std::optional<StepCommand> action;
        std::optional<StepCommand> secondary;
    };
    const Case cases[] = {
        {state(E::unknown, P::invalid, false), "Allow the network extension", S::current,
         StepCommand::install, std::nullopt},
        {state(E::activating, P::invalid, false), "Install the network extension", S::current,
         std::nullopt, std::nullopt},
        // The password prompt of the install that runs is up: nothing starts another.
        {state(E::needsApproval, P::invalid, false), "Allow the network extension", S::blocked,
         std::nullopt, std::nullopt},
        {state(E::failed, P::invalid, false), "Install the network extension", S::blocked,
         StepCommand::install, std::nullopt},
        {state(E::ready, P::disconnected, true, true), "Network extension is ready", S::done,
         std::nullopt, std::nullopt},
        {state(E::ready, P::connected, true), "Network extension is on", S::done, std::nullopt,
         std::nullopt},
        {state(E::ready, P::connecting, true), "Turn on the network extension", S::current,
         std::nullopt, std::nullopt},
        {state(E::ready, P::invalid, true), "Turn on the network extension", S::current,
         std::nullopt, std::nullopt},
        {state(E::ready, P::disconnecting, true), "Turn on the proxy", S::blocked,
         StepCommand::turnOn, std::nullopt},
    };
    for (const Case& c : cases) {
        auto steps = gettingStartedSteps(c.in);
        ASSERT_EQ(steps.size(), 3u);
        SCOPED_TRACE(c.title);
        EXPECT_EQ(steps[0].title, c.title);
        EXPECT_EQ(steps[0].state, c.state);
        EXPECT_EQ(steps[0].action ? std::optional(steps[0].action->command) : std::nullopt,
                  c.action);
        EXPECT_EQ(steps[0].secondaryAction ? std::optional(steps[0].secondaryAction->command)
                                           : std::nullopt,
                  c.secondary);
    }
    EXPECT_EQ(gettingStartedSteps(state(E::failed, P::invalid, false))[0].detail,
              "The helper could not be installed.");
}

// Where pkexec could show no password prompt, the first step and the notice both explain it,
// keep pkexec's words on a line of their own, and offer the same command to run by hand; a proxy
// error on top takes the place of all of it.
TEST(GettingStartedSteps, ANoAgentFailureExplainsItselfAndOffersTheCommandInStepAndNotice) {
    auto in = state(E::failed, P::invalid, false);
    in.failureMessage = "Error getting authority: Error initializing authority: Could not "
                        "connect: No such file or directory";
    in.helperPath = "/usr/libexec/tardigon/tardigon-privileged-helper";
    const std::string text =
        "No password prompt could be shown because no polkit authentication agent is running. "
        "Start one and try again. Or install the extension by hand in a terminal:\npkexec said: " +
        in.failureMessage;
    in.uid = 1501;
    const std::string command =
        "sudo /usr/libexec/tardigon/tardigon-privileged-helper install-extension --user 1501";
    GettingStartedStep step = gettingStartedSteps(in)[0];
    EXPECT_EQ(step.detail, text);
    EXPECT_EQ(step.command, command);
    EXPECT_EQ(step.action, (StepButton{"Try Again", StepCommand::install}));
    ExtensionStatus status = extensionStatus(in);
    EXPECT_EQ(status.notice, text);
    EXPECT_EQ(status.command, command);
    EXPECT_TRUE(status.showsInstall);

    // Any other failure: its text alone.
    in.failureMessage = "The helper could not be installed.";
    EXPECT_EQ(gettingStartedSteps(in)[0].command, "");
    EXPECT_EQ(extensionStatus(in).command, "");

    in.failureMessage = "Error getting authority: x";
    in.lastError = "Saving the proxy configuration failed.";
    EXPECT_EQ(gettingStartedSteps(in)[0].command, "");
    EXPECT_EQ(extensionStatus(in).command, "");
    EXPECT_EQ(extensionStatus(in).notice, "Saving the proxy configuration failed.");
}

// An application that runs as root installs with no password prompt, so the first step's button
// is the answer to the install: wherever it shows, the text above it says what goes where, that
// it starts at boot where systemd runs, and how to remove it. Its buttons and states stay as they
// are; every other step reads the same.
TEST(GettingStartedSteps, AsRootTheFirstStepSaysWhatItsButtonInstallsWhere) {
    const std::string helper = "/opt/t/tardigon-privileged-helper";
    const std::string statement =
        "Installing puts its program and its remover in /usr/libexec/tardigon and a service that "
        "starts at boot in /etc/systemd/system, with settings in /etc/tardigon and a polkit "
        "action; the saved configuration goes to /var/lib/tardigon, which removing keeps. To "
        "remove it, run this as root (the remover goes too):";
    const std::string remove = "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension";
    const std::string why = "Tardigon uses it to tell which app each connection comes from, so it "
                            "can slow down just that one.";
    const std::string forYou = "A Tardigon extension is running for another user. To use it "
                               "yourself, install it for you in a terminal:";
    struct Row {
        E phase;
        std::string failure;
        std::string userDetail, rootDetail;
        std::optional<StepButton> userButton;
        StepButton rootButton;
        // The failure's own command, above the statement and its remove command.
        std::string command = "";
    };
    const Row rows[] = {
        {E::unknown, "", why + " Linux asks for your password once.", why,
         StepButton{"Allow…", StepCommand::install}, StepButton{"Allow…", StepCommand::install}},
        {E::needsApproval, "",
         "Linux keeps it off until you allow it, so nothing is watched or throttled yet. Enter "
         "your password when Tardigon asks for it.",
         "Nothing is installed until you allow it.", std::nullopt,
         StepButton{"Install", StepCommand::install}},
        {E::failed, "The extension was not installed.", "The extension was not installed.",
         "The extension was not installed.", StepButton{"Try Again", StepCommand::install},
         StepButton{"Try Again", StepCommand::install}},
        {E::failed, "A Tardigon extension is running for another user.", forYou, forYou,
         StepButton{"Try Again", StepCommand::install},
         StepButton{"Try Again", StepCommand::install}, helper + " install-extension --user 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rootDetail);
        ExtensionStatusInput in = state(row.phase, P::invalid, false);
        in.failureMessage = row.failure;
        in.helperPath = helper;
        auto user = gettingStartedSteps(in);
        in.asRoot = true;
        auto root = gettingStartedSteps(in);
        ASSERT_EQ(root.size(), 3u);
        EXPECT_EQ(user[0].detail, row.userDetail);
        EXPECT_EQ(root[0].detail, row.rootDetail);
        EXPECT_EQ(user[0].note, "");
        EXPECT_EQ(user[0].noteCommand, "");
        // The remove command in a field of its own, never in the wrapping text.
        EXPECT_EQ(root[0].note, statement);
        EXPECT_EQ(root[0].noteCommand, remove);
        EXPECT_EQ(root[0].command, row.command);
        EXPECT_EQ(root[0].detail.find("remove-extension"), std::string::npos);
        EXPECT_EQ(user[0].action, row.userButton);
        EXPECT_EQ(root[0].action, row.rootButton);
        EXPECT_EQ(root[0].state, user[0].state);
        EXPECT_EQ(std::vector(root.begin() + 1, root.end()),
                  std::vector(user.begin() + 1, user.end()));
        // Without systemd the service starts only now.
        in.systemdRuns = false;
        const std::string once = gettingStartedSteps(in)[0].note;
        EXPECT_EQ(once.find("starts at boot"), std::string::npos) << once;
        EXPECT_NE(once.find("does not start again after a restart"), std::string::npos) << once;
    }
}

// A ready extension whose daemon was started again for another user refuses this one: the
// refusal becomes what it means and the install that names this user, in step and notice alike.
TEST(GettingStartedSteps, ARefusalOfThisUserOffersTheInstallForThisUser) {
    struct Row {
        std::string helper;
        bool asRoot;
        std::string text, command;
    };
    const std::string forYou = "A Tardigon extension is running for another user. To use it "
                               "yourself, install it for you in a terminal:";
    const Row rows[] = {
        {"/opt/t/h", false, forYou, "sudo /opt/t/h install-extension --user 1501"},
        {"/opt/t/h", true, forYou, "/opt/t/h install-extension --user 1501"},
        // No helper to name: the daemon's words as they are.
        {"", false, "Not allowed to control Tardigon.", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.helper);
        auto in = state(E::ready, P::disconnected, true);
        in.lastError = "Not allowed to control Tardigon.";
        in.helperPath = row.helper;
        in.asRoot = row.asRoot;
        in.uid = 1501;
        GettingStartedStep step = gettingStartedSteps(in)[0];
        EXPECT_EQ(step.detail, row.text);
        EXPECT_EQ(step.command, row.command);
        ExtensionStatus status = extensionStatus(in);
        EXPECT_EQ(status.notice, row.text);
        EXPECT_EQ(status.command, row.command);
        EXPECT_EQ(status.color, C::systemRed);
    }
}

TEST(GettingStartedSteps, AProxyErrorBlocksTheFirstStepButKeepsItsTitle) {
    auto in = state(E::ready, P::connected, true);
    in.lastError = "Saving the proxy configuration failed.";
    auto steps = gettingStartedSteps(in);
    EXPECT_EQ(steps[0].title, "Network extension is on");
    EXPECT_EQ(steps[0].detail, "Saving the proxy configuration failed.");
    EXPECT_EQ(steps[0].state, S::blocked);
    EXPECT_FALSE(steps[0].action);
}

TEST(GettingStartedSteps, AddAndChooseStepsFollowRulesAndWhetherTheProxyWorks) {
    struct Case {
        const char* what;
        ExtensionStatusInput in;
        S add;
        bool addButton;
        bool laterSuffix;
        S choose;
    };
    const Case cases[] = {
        {"first run", state(E::unknown, P::invalid, false), S::upcoming, true, true, S::upcoming},
        {"no rules, connected", state(E::ready, P::connected, false), S::current, true, false,
         S::upcoming},
        {"no rules, idle", state(E::ready, P::disconnected, false, true), S::current, true, false,
         S::upcoming},
        // A rule is on but changes no traffic: its conditions are still to be chosen.
        {"rules, connected", state(E::ready, P::connected, true), S::done, false, false,
         S::current},
        {"rules, proxy off", state(E::ready, P::disconnected, true), S::done, false, false,
         S::upcoming},
        {"rules, approval pending", state(E::needsApproval, P::invalid, true), S::done, false,
         false, S::upcoming},
        // Conditions chosen already (by a link, a script or an agent): nothing left to do here.
        {"a rule throttles, connected", state(E::ready, P::connected, true, false, 1), S::done,
         false, false, S::done},
        {"a rule throttles, proxy off", state(E::ready, P::disconnected, true, false, 1), S::done,
         false, false, S::done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto steps = gettingStartedSteps(c.in);
        EXPECT_EQ(steps[1].title, "Add an app");
        EXPECT_EQ(steps[1].state, c.add);
        EXPECT_EQ(steps[1].action.has_value(), c.addButton);
        if (c.addButton) {
            EXPECT_EQ(steps[1].action->title, "Add App…");
        }
        EXPECT_EQ(steps[1].detail.ends_with(" You can add apps before the extension is on."),
                  c.laterSuffix);
        EXPECT_EQ(steps[2].state, c.choose);
        EXPECT_FALSE(steps[2].action);
        EXPECT_EQ(steps[2].detail.starts_with("Select an app in the sidebar"), c.in.hasRules);
    }
    const auto chosen = gettingStartedSteps(state(E::ready, P::connected, true, false, 1))[2];
    EXPECT_EQ(chosen.title, "Choose how its network behaves");
    EXPECT_EQ(chosen.detail,
              "Select an app in the sidebar to change how it behaves or to watch its traffic.");
}

TEST(MainWindowCommands, ExportAndDetailsNeedASimulatorRule) {
    struct Case {
        bool selected, simulator, requests, showsDetails;
        MainWindowCommandState expected;
    };
    const Case cases[] = {
        {false, false, false, true, {false, false, "Hide Details"}},
        {true, false, true, true, {false, false, "Hide Details"}}, // a desktop app rule
        {true, true, false, false, {false, true, "Show Details"}}, // nothing listed
        {true, true, true, true, {true, true, "Hide Details"}},
        {false, true, true, false, {false, false, "Show Details"}}, // title set while disabled
    };
    for (const Case& c : cases)
        EXPECT_EQ(mainWindowCommandState(c.selected, c.simulator, c.requests, c.showsDetails),
                  c.expected);
}

} // namespace
} // namespace tardigon::getting_started_steps_tests
