#include "viewmodels/onboarding/OnboardingModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tardigon::onboarding {

std::optional<Page> pageFromRaw(long long raw) {
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return static_cast<Page>(raw);
}

std::string_view pageName(Page page) {
    switch (page) {
    case Page::welcome:
        return "welcome";
    case Page::allow:
        return "allow";
    case Page::done:
        return "done";
    }
    return "welcome";
}

AllowRow allowRow(const AllowInputs& in) {
    AllowRow row;
    switch (in.phase) {
    case ExtensionPhase::unknown:
        if (!in.hasAskedForExtension) {
            row.allowVisible = true;
            row.allowTitle = allowTitle;
            return row;
        }
        [[fallthrough]];
    case ExtensionPhase::activating:
        row.spinning = true;
        row.text = "Asking the system…";
        return row;
    case ExtensionPhase::needsApproval:
        if (in.asRoot) {
            // The application asks; the allow button under the steps that say what it
            // installs is an answer too.
            row.allowVisible = true;
            row.allowTitle = allowTitle;
            row.text = "Nothing is installed until you allow it.";
            return row;
        }
        // The password prompt is the approval here; there is no settings pane to open.
        row.spinning = true;
        row.text = "Waiting for your password to install Tardigon Proxy…";
        return row;
    case ExtensionPhase::ready:
        if (in.configurationError) {
            row.allowVisible = true;
            row.allowTitle = tryAgainTitle;
            row.symbol = "exclamationmark.triangle.fill";
            row.text = *in.configurationError;
            row.tone = Tone::orange;
        } else if (!in.hasConfiguration) {
            row.spinning = true;
            row.text = "Extension allowed. Now adding Tardigon's proxy configuration…";
        } else {
            row.symbol = "checkmark.circle.fill";
            row.text = "Allowed. You're ready to go.";
            row.tone = Tone::green;
            row.scheduleAdvance = true;
        }
        return row;
    case ExtensionPhase::failed:
        row.allowVisible = true;
        row.allowTitle = tryAgainTitle;
        row.symbol = "exclamationmark.triangle.fill";
        {
            InstallFailure failure =
                installFailure(in.failureMessage, in.helperPath, in.asRoot, in.uid);
            row.text = std::move(failure.text);
            row.detail = std::move(failure.detail);
            row.command = std::move(failure.command);
        }
        row.tone = Tone::orange;
        return row;
    }
    return row;
}

bool isMissingPolkitAgent(std::string_view message) {
    // pkexec without an agent in the session, and pkexec that cannot reach polkit at all.
    return message.find("No authentication agent found") != std::string_view::npos ||
           message.find("Error getting authority") != std::string_view::npos;
}

std::string shellWord(std::string_view text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._+-").find(c) != std::string_view::npos;
    });
    if (plain)
        return std::string(text);
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string installCommand(std::string_view helperPath, bool asRoot, unsigned uid) {
    return (asRoot ? "" : "sudo ") + shellWord(helperPath) + " install-extension --user " +
           std::to_string(uid);
}

std::string removeCommand(bool asRoot) {
    return (asRoot ? "" : "sudo ") + std::string(installedHelperPath) + " remove-extension";
}

namespace {
// What the helper's install-extension puts in place.
constexpr std::string_view daemonPlace =
    "/usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension";
constexpr std::string_view unitPlace =
    "/etc/systemd/system/com.orvendal.Tardigon.ProxyExtension.service";
constexpr std::string_view settingsPlace = "/etc/tardigon/extension.conf";
constexpr std::string_view recordPlace = "/etc/tardigon/installed-programs";
constexpr std::string_view policyPlace = "/usr/share/polkit-1/actions/com.orvendal.Tardigon.policy";
// Without systemd the helper starts the daemon itself, once.
constexpr std::string_view noBootText =
    "without systemd it does not start again after a restart, so install it again then";
} // namespace

RootInstallStatement rootInstallStatement(bool systemdRuns) {
    return {std::string("Installing puts its program and its remover in /usr/libexec/tardigon and "
                        "a service ") +
                (systemdRuns
                     ? "that starts at boot in /etc/systemd/system"
                     : "in /etc/systemd/system that starts now (" + std::string(noBootText) + ")") +
                ", with settings in /etc/tardigon and a polkit action; the saved configuration "
                "goes to /var/lib/tardigon, which removing keeps. To remove it, run this as root "
                "(the remover goes too):",
            removeCommand(true)};
}

InstallQuestion rootInstallQuestion(bool systemdRuns) {
    return {"Install the network extension?",
            std::string("Tardigon runs as root, so no password prompt asks first. ") +
                (systemdRuns ? "Installing adds a system service that starts Tardigon Proxy "
                               "now and at every boot, "
                             : "Installing starts Tardigon Proxy now; " + std::string(noBootText) +
                                   ". It adds ") +
                "the folder /var/lib/tardigon for its saved configuration, and these files:",
            std::string(daemonPlace) + "\n" + std::string(installedHelperPath) + "\n" +
                std::string(unitPlace) + "\n" + std::string(settingsPlace) + "\n" +
                std::string(recordPlace) + "\n" + std::string(policyPlace),
            "To remove the files later, the remover among them, run as root (/var/lib/tardigon "
            "stays):",
            removeCommand(true),
            "Install",
            "Not Now"};
}

InstallFailure installFailure(std::string_view message, std::string_view helperPath, bool asRoot,
                              unsigned uid) {
    if (message.starts_with(servesAnotherUserText)) {
        std::string_view rest = message.substr(servesAnotherUserText.size());
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        InstallFailure inner = installFailure(rest, helperPath, asRoot, uid);
        // Why the install did not put it right, in the words nearest to the cause.
        InstallFailure failure{std::string(servesAnotherUserText),
                               inner.detail.empty() ? inner.text : inner.detail, inner.command};
        if (!helperPath.empty()) {
            // Installing for this user replaces it; every other way on ends there too.
            failure.text += " To use it yourself, install it for you in a terminal:";
            failure.command = installCommand(helperPath, asRoot, uid);
        }
        return failure;
    }
    if (isMissingPolkitAgent(message)) {
        InstallFailure failure{
            std::string(noPasswordPromptText), "pkexec said: " + std::string(message), {}};
        if (!helperPath.empty()) {
            failure.text += " Or install the extension by hand in a terminal:";
            failure.command = installCommand(helperPath, asRoot, uid);
        }
        return failure;
    }
    return {std::string(message), {}, {}};
}

std::string configurationErrorText(std::string_view description) {
    return "Tardigon needs to add its proxy configuration before any app can be watched. (" +
           std::string(description) + ")";
}

StepsText stepsText(bool asRoot, bool systemdRuns) {
    const std::string last = "3.  Come back here. This page continues by itself.";
    if (asRoot)
        return {std::string("1.  Click Allow to install Tardigon Proxy as a system service ") +
                    (systemdRuns ? "that starts now and at every boot"
                                 : "that starts now (" + std::string(noBootText) + ")") +
                    ": its program and remover go to /usr/libexec/tardigon, the service to "
                    "/etc/systemd/system, settings to /etc/tardigon, a polkit action to "
                    "/usr/share/polkit-1/actions, its saved configuration to /var/lib/tardigon, "
                    "which removing keeps.\n"
                    "2.  To remove it later, run this as root (the remover goes too):",
                removeCommand(true), last};
    return {"1.  Click Allow, then enter your password when the system asks.\n"
            "2.  Tardigon Proxy is installed and started as a system service.",
            {},
            last};
}

std::string_view menuBarNote(bool hasTray) {
    if (hasTray)
        return "Tardigon lives in your system tray, so you can change an app's network from "
               "anywhere. It keeps working when this window is closed.";
    return "Tardigon's menu sits in its main window, so you can change an app's network from "
           "there. It keeps working when this window is closed.";
}

ButtonRow allowButtonRow(double width, double height, bool allowVisible, bool settingsVisible) {
    ButtonRow row;
    double y = height - 120;
    if (allowVisible) {
        double span = settingsVisible ? 410 : 220;
        row.allow = {(width - span) / 2, y, 220, 32};
        row.settings = {row.allow.x + 230, y, 180, 32};
    } else {
        row.settings = {(width - 180) / 2, y, 180, 32};
    }
    return row;
}

double roundedUp(double value) {
    return std::isfinite(value) ? std::ceil(value) : 0;
}

} // namespace tardigon::onboarding
