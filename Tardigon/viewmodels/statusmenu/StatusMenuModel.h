#pragma once

// The status item and its menu without widgets: the one-line status, whether the proxy counts as
// active, the size of the active icon, and the whole menu as item descriptors that the tray
// controller turns into a QMenu (and compares, so that it rebuilds only on a change).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/AppRule.h"
#include "model/NetworkConditions.h"
#include "viewmodels/common/PortInUse.h"
#include "viewmodels/mainwindow/SidebarRows.h"

namespace tardigon {

// What the status needs of the proxy controller.
struct ProxySnapshot {
    enum class Extension { unknown, activating, needsApproval, ready, failed };
    enum class Status { invalid, disconnected, connecting, connected, reasserting, disconnecting };
    Extension extension = Extension::unknown;
    Status status = Status::invalid;
    bool isIdle = false;
    // needsApproval: the application asks itself (as root), not a password prompt.
    bool asksToInstall = false;
};

// Ready, and either connected or idle (no rule needs the proxy and it is not starting).
bool isProxyActive(const ProxySnapshot& proxy);
std::int64_t watchingCount(const std::vector<AppRule>& rules);  // enabled rules
std::int64_t throttledCount(const std::vector<AppRule>& rules); // rules that change traffic
std::string statusText(const ProxySnapshot& proxy, std::int64_t watching, std::int64_t throttled);

// The active icon: a capsule `width` × `height` with the glyph `glyph` square centred in it, for
// a tray (or bar) `thickness` high.
struct ActiveIconSize {
    double width;
    double height;
    double glyph;
    bool operator==(const ActiveIconSize&) const = default;
};
// A tray slot narrower than that capsule (the square slots of XEmbed trays) narrows the capsule
// to the slot, and a slot narrower than the capsule is high also lowers it, the glyph scaled with
// it; the glyph keeps its size otherwise, so the icon reads as the blue capsule still.
ActiveIconSize activeIconSize(double thickness, std::optional<double> slotWidth = std::nullopt);
// The active icon's fill, sRGB 0–1.
inline constexpr double activeColor[3] = {0.1, 0.62, 0.84};

enum class StatusAction {
    none,
    toggleRule,
    choosePreset,
    chooseFailure,
    editRule,
    relaunchApps,
    stopAll,
    openWindow,
    addApp,
    openInspector,
    toggleMiniMonitorForSimulator,
    toggleMiniMonitorForMac,
    showMiniMonitor,
    showMiniMonitorAgain,
    openAutomationGuide,
    setUpAgents,
    toggleAutomation,
    installTool,
    copySnippet,
    toggleOpenAtLogin,
    checkForUpdates,
    quit,
};

struct StatusMenuItem {
    enum class Image { none, symbol, rule };
    bool isSeparator = false;
    std::string title;
    StatusAction action = StatusAction::none;
    bool enabled = true;
    bool checked = false;
    // Items of one menu with the same non-zero group are exclusive choices (radio items): a
    // rule's presets with its custom item, its failures with the extra one.
    int choiceGroup = 0;
    std::string toolTip;
    Image image = Image::none;
    std::string symbol;  // Image::symbol
    int indentation = 0; // QMenu has none; kept for a host that does
    bool quitShortcut = false;
    // What the action acts on.
    std::optional<UUID> ruleID;
    std::optional<NetworkConditions> conditions; // choosePreset
    std::optional<FailureMode> failure;          // chooseFailure: none clears the failure
    std::string appKey;                          // showMiniMonitorAgain
    std::vector<StatusMenuItem> submenu;

    bool operator==(const StatusMenuItem&) const = default;
};

// The failure items of every rule submenu, in order.
const std::vector<std::pair<std::string, std::optional<FailureMode>>>& failureChoices();

struct StatusMenuInput {
    std::string statusText;
    std::vector<AppRule> rules;
    std::vector<NetworkPreset> savedPresets;
    DeviceNameLookup deviceName;
    std::vector<std::string> relaunchCandidateNames;
    bool showsMiniMonitor = true;
    bool showsMiniMonitorForMacApps = false;
    std::optional<std::string> miniMonitorAppToShowFor;
    std::vector<std::pair<std::string, std::string>> miniMonitorHiddenApps; // key, name
    bool automationEnabled = false;
    std::optional<std::string> automationServerError;
    // The automation and probe servers' ports where another program holds them, said for the
    // user of `uid`.
    std::optional<PortInUse> automationPortInUse, probePortInUse;
    std::uint32_t uid = 0;
    int automationPort = 47300;
    bool opensAtLogin = false;
};

// The rule's entry: title with scope and effect, state on while enabled, its submenu.
StatusMenuItem ruleMenuItem(const AppRule& rule, const std::vector<NetworkPreset>& savedPresets,
                            const DeviceNameLookup& deviceName);
StatusMenuItem automationMenuItem(bool enabled, const std::optional<std::string>& serverError,
                                  int port,
                                  const std::optional<PortInUse>& automationTaken = std::nullopt,
                                  const std::optional<PortInUse>& probeTaken = std::nullopt,
                                  std::uint32_t ownUid = 0);
std::vector<StatusMenuItem> statusMenuItems(const StatusMenuInput& input);

} // namespace tardigon
