#include "viewmodels/mainwindow/GettingStartedSteps.h"

#include "viewmodels/onboarding/OnboardingModel.h"

namespace tardigon {

namespace {

GettingStartedStep extensionStep(const ExtensionStatusInput& in) {
    using S = StepState;
    const StepButton install{"Allow…", StepCommand::install};
    GettingStartedStep step;
    switch (in.extension) {
    case ExtensionPhase::unknown:
        // As root the helper runs without pkexec: no password prompt asks, so the step says what
        // its button installs where, and the click is the answer.
        step = {"Allow the network extension",
                std::string("Tardigon uses it to tell which app each connection comes from, so "
                            "it can slow down just that one.") +
                    (in.asRoot ? "" : " Linux asks for your password once."),
                S::current, install, std::nullopt};
        break;
    case ExtensionPhase::activating:
        step = {"Install the network extension", "Checking the extension…", S::current,
                std::nullopt, std::nullopt};
        break;
    case ExtensionPhase::needsApproval:
        if (in.asRoot) {
            step = {"Allow the network extension", "Nothing is installed until you allow it.",
                    S::blocked, StepButton{"Install", StepCommand::install}, std::nullopt};
            break;
        }
        // Approval is the password prompt of the install that runs now: its answer is the way
        // on, and no button here starts a second install (and a second prompt) meanwhile.
        step = {"Allow the network extension",
                "Linux keeps it off until you allow it, so nothing is watched or throttled yet. "
                "Enter your password when Tardigon asks for it.",
                S::blocked, std::nullopt, std::nullopt};
        break;
    case ExtensionPhase::failed: {
        ExtensionFailureText failure = extensionFailureText(in);
        step = {"Install the network extension",
                failure.text,
                S::blocked,
                StepButton{"Try Again", StepCommand::install},
                std::nullopt,
                failure.command};
        break;
    }
    case ExtensionPhase::ready:
        if (in.isIdle)
            step = {"Network extension is ready",
                    "It runs only while you watch an app, and only touches apps you add here.",
                    S::done, std::nullopt, std::nullopt};
        else if (in.proxy == ProxyPhase::connected)
            step = {"Network extension is on", "It only touches apps you add here.", S::done,
                    std::nullopt, std::nullopt};
        else if (in.proxy == ProxyPhase::disconnected || in.proxy == ProxyPhase::disconnecting)
            step = {"Turn on the proxy",
                    "It's off, so nothing is watched or throttled. " +
                        proxyStoppedOutsideText(in.systemdRuns),
                    S::blocked, StepButton{"Turn On", StepCommand::turnOn}, std::nullopt};
        else
            step = {"Turn on the network extension", "Starting…", S::current, std::nullopt,
                    std::nullopt};
        break;
    }
    // As root the step's install button asks nothing more: what it installs where, and how to
    // remove it, is said above it wherever it shows.
    if (in.asRoot && step.action && step.action->command == StepCommand::install) {
        onboarding::RootInstallStatement statement =
            onboarding::rootInstallStatement(in.systemdRuns);
        step.note = std::move(statement.text);
        step.noteCommand = std::move(statement.removeCommand);
    }
    if (in.lastError) {
        ExtensionFailureText error = lastErrorText(in);
        step.detail = error.text;
        step.command = error.command;
        step.note.clear();
        step.noteCommand.clear();
        step.state = S::blocked;
    }
    return step;
}

} // namespace

std::vector<GettingStartedStep> gettingStartedSteps(const ExtensionStatusInput& in) {
    using S = StepState;
    const bool ok =
        in.extension == ExtensionPhase::ready && (in.proxy == ProxyPhase::connected || in.isIdle);
    const std::string addDetail =
        "A running app on this computer, or an app in a booted iOS Simulator.";
    const StepButton addApp{"Add App…", StepCommand::addApp};

    std::vector<GettingStartedStep> steps;
    steps.push_back(extensionStep(in));
    if (in.hasRules)
        steps.push_back(
            {"Add an app", "Your apps are in the sidebar.", S::done, std::nullopt, std::nullopt});
    else if (ok)
        steps.push_back({"Add an app", addDetail, S::current, addApp, std::nullopt});
    else
        steps.push_back({"Add an app", addDetail + " You can add apps before the extension is on.",
                         S::upcoming, addApp, std::nullopt});
    // A rule that already changes traffic (set up here, by a link, a script or an agent) has
    // had its conditions chosen: the step is done, not offered again.
    if (in.throttled > 0)
        steps.push_back({"Choose how its network behaves",
                         "Select an app in the sidebar to change how it behaves or to watch its "
                         "traffic.",
                         S::done, std::nullopt, std::nullopt});
    else if (in.hasRules)
        steps.push_back({"Choose how its network behaves",
                         "Select an app in the sidebar, pick a preset like 3G or a failure like "
                         "dropped requests, then press ▶ to start.",
                         ok ? S::current : S::upcoming, std::nullopt, std::nullopt});
    else
        steps.push_back({"Choose how its network behaves",
                         "Pick a preset like 3G or a failure like dropped requests, then press ▶ "
                         "to start.",
                         S::upcoming, std::nullopt, std::nullopt});
    return steps;
}

MainWindowCommandState mainWindowCommandState(bool ruleSelected, bool simulatorRule,
                                              bool listedRequests, bool showsRequestDetails) {
    const bool simulator = ruleSelected && simulatorRule;
    return {simulator && listedRequests, simulator,
            showsRequestDetails ? "Hide Details" : "Show Details"};
}

} // namespace tardigon
