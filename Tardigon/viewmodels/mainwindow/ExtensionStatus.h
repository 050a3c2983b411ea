#pragma once

// What the main window's status pill, notice box and the two top-bar buttons say for the state of
// the extension and the proxy, and how the window reacts to a change of that state. Without Qt
// and without the proxy controller's types, so that both are tested as tables.

#include <optional>
#include <string>

#include "viewmodels/common/SemanticColor.h"

namespace tardigon {

enum class ExtensionPhase { unknown, activating, needsApproval, ready, failed };
enum class ProxyPhase { invalid, disconnected, connecting, connected, reasserting, disconnecting };

struct ExtensionStatusInput {
    ExtensionPhase extension = ExtensionPhase::unknown;
    std::string failureMessage; // for `failed`
    ProxyPhase proxy = ProxyPhase::invalid;
    bool isIdle = false;
    int watching = 0;  // enabled rules
    int throttled = 0; // rules that change traffic
    bool hasRules = false;
    std::optional<std::string> lastError;
    // A start of the proxy was asked for and the daemon has not answered yet.
    bool isStarting = false;
    // The daemon went and why (removed, another user's, stopped) is still being looked for.
    bool reasonPending = false;
    // For the command a failed install offers to run by hand: the privileged helper's path
    // (empty: unknown), whether the application runs as root (then it installs with no password
    // prompt but asks first, and the first step says what it installs where) and the user it runs
    // as, whom the command names.
    std::string helperPath{};
    bool asRoot = false;
    unsigned uid = 0;
    // Whether systemd runs here: only then does the root install's service start at every boot,
    // and only then do texts name systemctl as a way the proxy stops.
    bool systemdRuns = true;
};

// Why the proxy may be off although the application did not stop it.
std::string proxyStoppedOutsideText(bool systemd);

// A failed install as the window tells it: the explanation, another program's words on a line
// below it, and the command to run by hand (empty: none).
struct ExtensionFailureText {
    std::string text;
    std::string command;
};
ExtensionFailureText extensionFailureText(const ExtensionStatusInput& input);
// What a request of a ready extension that failed with `lastError` tells the user: a daemon's
// refusal of this user becomes the way to put it right; anything else is shown as it is.
ExtensionFailureText lastErrorText(const ExtensionStatusInput& input);

struct ExtensionStatus {
    std::string pillText;
    SemanticColor color = SemanticColor::systemGray;
    std::optional<std::string> notice;
    std::string hint;
    bool showsInstall = false;
    bool showsTurnOn = false;
    // Shown under the notice in a field of its own, with a Copy button; empty: none.
    std::string command{};

    // The pill's tooltip: the notice, else the hint.
    std::string toolTip() const { return notice.value_or(hint); }

    friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

ExtensionStatus extensionStatus(const ExtensionStatusInput& input);

// What a change of the proxy controller's state asks of the window.
struct ExtensionChangeActions {
    bool applyRules = false;         // the extension just became ready
    bool pushConfiguration = false;  // the proxy just connected
    bool proxyStatusChanged = false; // re-check which apps need a relaunch

    friend bool operator==(const ExtensionChangeActions&, const ExtensionChangeActions&) = default;
};

// Remembers the states seen at the previous change, so that each edge acts once.
class ExtensionChangeTracker {
public:
    ExtensionChangeActions change(ExtensionPhase extension, ProxyPhase proxy);

private:
    ExtensionPhase lastExtension_ = ExtensionPhase::unknown;
    ProxyPhase lastProxy_ = ProxyPhase::invalid;
};

} // namespace tardigon
