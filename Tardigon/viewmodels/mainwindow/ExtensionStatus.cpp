#include "viewmodels/mainwindow/ExtensionStatus.h"

#include "viewmodels/common/Formatters.h"
#include "viewmodels/onboarding/OnboardingModel.h"

namespace tardigon {

namespace {

// On Linux the password prompt of the install is the approval; there is no settings pane.
constexpr const char* approvalNotice =
    "Allow the Tardigon extension when Tardigon asks for your password. Nothing is watched or "
    "throttled until you do.";
// As root no prompt asks: the application does, in a question of its own.
constexpr const char* rootApprovalNotice =
    "Tardigon asks before it installs its extension as a system service. Nothing is watched or "
    "throttled until you answer.";

std::string idleHint(bool hasRules) {
    return hasRules ? "Nothing is being watched. Press ▶ next to an app to start."
                    : "Add an app with + to watch its traffic.";
}

} // namespace

std::string proxyStoppedOutsideText(bool systemd) {
    return systemd ? "It may have been stopped outside Tardigon, for example with systemctl."
                   : "It may have been stopped outside Tardigon.";
}

ExtensionFailureText extensionFailureText(const ExtensionStatusInput& in) {
    onboarding::InstallFailure failure =
        onboarding::installFailure(in.failureMessage, in.helperPath, in.asRoot, in.uid);
    if (!failure.detail.empty())
        failure.text += "\n" + failure.detail;
    return {std::move(failure.text), std::move(failure.command)};
}

ExtensionFailureText lastErrorText(const ExtensionStatusInput& in) {
    if (!in.lastError)
        return {};
    if (*in.lastError != onboarding::refusalText || in.helperPath.empty())
        return {*in.lastError, ""};
    return {std::string(onboarding::servesAnotherUserText) +
                " To use it yourself, install it for you in a terminal:",
            onboarding::installCommand(in.helperPath, in.asRoot, in.uid)};
}

ExtensionStatus extensionStatus(const ExtensionStatusInput& in) {
    ExtensionStatus status;
    switch (in.extension) {
    case ExtensionPhase::unknown:
        status = {"Needs setup", SemanticColor::systemOrange, std::nullopt, "", false, false};
        break;
    case ExtensionPhase::activating:
        status = {"Checking extension…", SemanticColor::systemGray, std::nullopt, "", false, false};
        break;
    case ExtensionPhase::needsApproval:
        // As root the application's own question is up, with its Install button.
        status = {"Needs approval",
                  SemanticColor::systemOrange,
                  in.asRoot ? rootApprovalNotice : approvalNotice,
                  "",
                  !in.asRoot,
                  false};
        break;
    case ExtensionPhase::failed: {
        ExtensionFailureText failure = extensionFailureText(in);
        status = {"Extension unavailable", SemanticColor::systemRed, failure.text, "", true, false,
                  failure.command};
        break;
    }
    case ExtensionPhase::ready:
        if (in.isIdle) {
            status = {"Ready",      SemanticColor::systemGreen,
                      std::nullopt, idleHint(in.hasRules),
                      false,        false};
            break;
        }
        switch (in.proxy) {
        case ProxyPhase::connected:
            if (in.watching <= 0)
                status = {"Ready",      SemanticColor::systemGreen,
                          std::nullopt, idleHint(in.hasRules),
                          false,        false};
            else
                status = {statusSummary(in.watching, in.throttled),
                          SemanticColor::systemGreen,
                          std::nullopt,
                          in.throttled > 0
                              ? "Other apps aren't affected."
                              : "Nothing is throttled. Choose a preset or failure to change that.",
                          false,
                          false};
            break;
        case ProxyPhase::invalid:
        case ProxyPhase::connecting:
        case ProxyPhase::reasserting:
            status = {"Starting…", SemanticColor::systemYellow, std::nullopt, "", false, false};
            break;
        case ProxyPhase::disconnected:
        case ProxyPhase::disconnecting:
            status = {"Proxy off",
                      SemanticColor::systemOrange,
                      "The proxy is off, so nothing is watched or throttled. " +
                          proxyStoppedOutsideText(in.systemdRuns),
                      "",
                      false,
                      true};
            break;
        }
        break;
    }
    if (in.lastError) {
        ExtensionFailureText error = lastErrorText(in);
        status.notice = error.text;
        status.command = error.command;
        status.color = SemanticColor::systemRed;
        status.showsTurnOn =
            in.extension == ExtensionPhase::ready && in.proxy != ProxyPhase::connected;
    }
    return status;
}

ExtensionChangeActions ExtensionChangeTracker::change(ExtensionPhase extension, ProxyPhase proxy) {
    ExtensionChangeActions actions;
    actions.applyRules =
        extension == ExtensionPhase::ready && lastExtension_ != ExtensionPhase::ready;
    lastExtension_ = extension;
    actions.pushConfiguration =
        proxy == ProxyPhase::connected && lastProxy_ != ProxyPhase::connected;
    actions.proxyStatusChanged = proxy != lastProxy_;
    lastProxy_ = proxy;
    return actions;
}

} // namespace tardigon
