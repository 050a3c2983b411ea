#include "viewmodels/statusmenu/StatusMenuModel.h"

#include <algorithm>
#include <cmath>

#include "viewmodels/common/Formatters.h"

namespace tardigon {

bool isProxyActive(const ProxySnapshot& proxy) {
    return proxy.extension == ProxySnapshot::Extension::ready &&
           (proxy.status == ProxySnapshot::Status::connected || proxy.isIdle);
}

std::int64_t watchingCount(const std::vector<AppRule>& rules) {
    return std::count_if(rules.begin(), rules.end(), [](const AppRule& r) { return r.isEnabled; });
}

std::int64_t throttledCount(const std::vector<AppRule>& rules) {
    return std::count_if(rules.begin(), rules.end(),
                         [](const AppRule& r) { return r.changesTraffic(); });
}

std::string statusText(const ProxySnapshot& proxy, std::int64_t watching, std::int64_t throttled) {
    using E = ProxySnapshot::Extension;
    using S = ProxySnapshot::Status;
    switch (proxy.extension) {
    case E::unknown:
        return "Allow the network extension to start";
    case E::activating:
        return "Setting up…";
    case E::needsApproval:
        // The approval on Linux is the administrator password prompt of the installation, or,
        // as root, the application's own question.
        return proxy.asksToInstall ? "Answer Tardigon's question to install the extension"
                                   : "Allow the extension at the password prompt";
    case E::failed:
        // The main window's wording: on Linux the extension is a daemon, not a system extension.
        return "Extension unavailable";
    case E::ready:
        break;
    }
    if (isProxyActive(proxy))
        return statusSummary(watching, throttled);
    if (proxy.status == S::disconnected || proxy.status == S::disconnecting)
        return "Proxy is off";
    return "Starting…";
}

ActiveIconSize activeIconSize(double thickness, std::optional<double> slotWidth) {
    double h = std::clamp(thickness - 2, 18.0, 24.0);
    double w = roundedHalfAway(2.5 * h);
    if (slotWidth && *slotWidth > 0 && *slotWidth < w) {
        w = std::floor(*slotWidth);
        h = std::min(h, w);
    }
    return {w, h, roundedHalfAway(h * 0.72)};
}

const std::vector<std::pair<std::string, std::optional<FailureMode>>>& failureChoices() {
    static const std::vector<std::pair<std::string, std::optional<FailureMode>>> choices = {
        {"None", std::nullopt},
        {"Refuse Connections", FailureMode::RefuseConnections{100}},
        {"Refuse Half of Connections", FailureMode::RefuseConnections{50}},
        {"Requests Time Out", FailureMode::NoResponse{}},
        {"Drop Connections After 10 s", FailureMode::DropConnections{10}},
        {"Intermittent Outages", FailureMode::Outages{20, 5}},
    };
    return choices;
}

namespace {

StatusMenuItem menuSeparator() {
    StatusMenuItem item;
    item.isSeparator = true;
    return item;
}

StatusMenuItem menuItem(std::string title, StatusAction action, std::string toolTip = {}) {
    StatusMenuItem i;
    i.title = std::move(title);
    i.action = action;
    i.toolTip = std::move(toolTip);
    return i;
}

StatusMenuItem menuHeader(std::string title) {
    StatusMenuItem i = menuItem(std::move(title), StatusAction::none);
    i.enabled = false;
    return i;
}

NetworkConditions ruleConditions(const AppRule& rule) {
    if (const auto* constant = std::get_if<ConstantShape>(&rule.profile.shape))
        return constant->conditions;
    return rule.profile.conditions(0);
}

std::optional<std::string> presetName(const NetworkConditions& conditions,
                                      const std::vector<NetworkPreset>& saved) {
    for (const auto* list : {&NetworkConditions::presets(), &saved})
        for (const NetworkPreset& preset : *list)
            if (preset.conditions == conditions)
                return preset.name;
    return std::nullopt;
}

constexpr int presetChoiceGroup = 1;
constexpr int failureChoiceGroup = 2;

StatusMenuItem presetItem(const AppRule& rule, const NetworkPreset& preset,
                          const NetworkConditions& current) {
    StatusMenuItem i =
        menuItem(preset.name, StatusAction::choosePreset, conditionsSummary(preset.conditions));
    i.checked = preset.conditions == current;
    i.choiceGroup = presetChoiceGroup;
    i.ruleID = rule.id;
    i.conditions = preset.conditions;
    return i;
}

} // namespace

StatusMenuItem ruleMenuItem(const AppRule& rule, const std::vector<NetworkPreset>& savedPresets,
                            const DeviceNameLookup& deviceName) {
    const NetworkConditions conditions = ruleConditions(rule);
    const std::optional<std::string> preset = presetName(conditions, savedPresets);
    const bool airplane = rule.failure && rule.failure->isAirplane();

    std::string title = rule.displayName;
    if (rule.simulator)
        title += " · " + simulatorName(*rule.simulator, deviceName);
    if (!rule.isEnabled)
        title += " — Off";
    else if (!rule.changesTraffic())
        title += " — Watching";
    else
        title += " — " + (airplane ? std::string("Airplane Mode") : preset.value_or("Custom"));

    StatusMenuItem entry = menuItem(std::move(title), StatusAction::none);
    entry.checked = rule.isEnabled;
    entry.image = StatusMenuItem::Image::rule;
    entry.ruleID = rule.id;

    auto& sub = entry.submenu;
    StatusMenuItem toggle =
        menuItem(rule.isEnabled ? "Stop Watching" : "Start Watching", StatusAction::toggleRule);
    toggle.ruleID = rule.id;
    sub.push_back(std::move(toggle));

    StatusMenuItem plane =
        menuItem("Airplane Mode", StatusAction::chooseFailure,
                 "Every connection fails at once, like a phone in airplane mode.");
    plane.image = StatusMenuItem::Image::symbol;
    plane.symbol = "airplane";
    plane.checked = airplane;
    plane.ruleID = rule.id;
    if (!airplane)
        plane.failure = FailureMode::airplane();
    sub.push_back(std::move(plane));
    sub.push_back(menuSeparator());

    for (const NetworkPreset& p : NetworkConditions::presets())
        sub.push_back(presetItem(rule, p, conditions));
    if (!savedPresets.empty()) {
        sub.push_back(menuSeparator());
        sub.push_back(menuHeader("Saved"));
        for (const NetworkPreset& p : savedPresets)
            sub.push_back(presetItem(rule, p, conditions));
    }
    sub.push_back(menuSeparator());

    StatusMenuItem custom =
        menuItem(preset ? "Custom…" : "Custom: " + conditionsSummary(conditions) + "…",
                 StatusAction::editRule);
    custom.checked = !preset;
    custom.choiceGroup = presetChoiceGroup;
    custom.ruleID = rule.id;
    sub.push_back(std::move(custom));
    sub.push_back(menuSeparator());
    sub.push_back(menuHeader("Failures"));

    bool matched = false;
    for (const auto& [name, failure] : failureChoices()) {
        StatusMenuItem choice = menuItem(name, StatusAction::chooseFailure);
        choice.checked = failure == rule.failure;
        choice.choiceGroup = failureChoiceGroup;
        matched = matched || choice.checked;
        choice.ruleID = rule.id;
        choice.failure = failure;
        sub.push_back(std::move(choice));
    }
    if (rule.failure && !matched) {
        StatusMenuItem other = menuItem(rule.failure->title() + "…", StatusAction::editRule);
        other.checked = true;
        other.choiceGroup = failureChoiceGroup;
        other.ruleID = rule.id;
        sub.push_back(std::move(other));
    }
    return entry;
}

StatusMenuItem automationMenuItem(bool enabled, const std::optional<std::string>& serverError,
                                  int port, const std::optional<PortInUse>& automationTaken,
                                  const std::optional<PortInUse>& probeTaken,
                                  std::uint32_t ownUid) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    StatusMenuItem entry = menuItem("Automation", StatusAction::none);
    auto& sub = entry.submenu;
    sub.push_back(menuItem("What Can Automation Do?…", StatusAction::openAutomationGuide,
                           "Examples for UI tests, the tardigon command, links and HTTP, and every "
                           "command and option."));
    sub.push_back(
        menuItem("Set Up AI Agents…", StatusAction::setUpAgents,
                 "Let Claude Code, Cursor, Codex and other agents slow down and break the "
                 "app they're testing, through MCP."));
    sub.push_back(menuSeparator());
    StatusMenuItem allow =
        menuItem("Allow Automation", StatusAction::toggleAutomation,
                 "Lets tardigon:// links, the tardigon command and UI tests change "
                 "throttling, through a server on " +
                     address + ".");
    allow.checked = enabled;
    sub.push_back(std::move(allow));
    if (serverError && automationTaken) {
        std::string taken = portInUseClause(*automationTaken, ownUid);
        taken[0] = 'P';
        sub.push_back(menuHeader(taken));
    } else if (serverError) {
        sub.push_back(menuHeader(*serverError));
    } else if (enabled) {
        sub.push_back(menuHeader("Listening on " + address));
    }
    if (probeTaken)
        sub.push_back(
            menuHeader("Request monitoring is off: " + portInUseClause(*probeTaken, ownUid)));
    sub.push_back(menuSeparator());
    sub.push_back(menuItem("Install Command Line Tool…", StatusAction::installTool));
    sub.push_back(menuItem("Copy UI Test Helper", StatusAction::copySnippet,
                           "A Swift function for XCUITests that sets network conditions before "
                           "launching your app."));
    return entry;
}

std::vector<StatusMenuItem> statusMenuItems(const StatusMenuInput& in) {
    std::vector<StatusMenuItem> items;
    items.push_back(menuHeader(in.statusText));
    items.push_back(menuSeparator());
    if (in.rules.empty())
        items.push_back(menuHeader("No apps yet"));
    for (const AppRule& rule : in.rules)
        items.push_back(ruleMenuItem(rule, in.savedPresets, in.deviceName));

    const auto& names = in.relaunchCandidateNames;
    if (!names.empty()) {
        items.push_back(menuSeparator());
        StatusMenuItem relaunch = menuItem(
            names.size() == 1 ? "Relaunch " + names.front()
                              : "Relaunch " + std::to_string(names.size()) + " Simulator Apps",
            StatusAction::relaunchApps,
            "They were running before their rule took effect, so connections they opened "
            "earlier aren't watched or throttled.");
        relaunch.image = StatusMenuItem::Image::symbol;
        relaunch.symbol = "exclamationmark.triangle.fill";
        items.push_back(std::move(relaunch));
    }
    const bool watching = watchingCount(in.rules) > 0;
    if (watching) {
        items.push_back(menuSeparator());
        items.push_back(menuItem("Stop Watching All", StatusAction::stopAll));
    }
    items.push_back(menuSeparator());
    items.push_back(menuItem("Open Tardigon…", StatusAction::openWindow));
    items.push_back(menuItem("Add App…", StatusAction::addApp));
    items.push_back(menuItem("Request Inspector…", StatusAction::openInspector));

    StatusMenuItem monitor = menuItem("Mini Monitor", StatusAction::none);
    StatusMenuItem simulator =
        menuItem("Beside Simulator Apps", StatusAction::toggleMiniMonitorForSimulator,
                 "While a monitored app is in front of the simulator, show its network and latest "
                 "requests in a small window beside it.");
    simulator.checked = in.showsMiniMonitor;
    monitor.submenu.push_back(std::move(simulator));
    StatusMenuItem mac =
        menuItem("Beside Desktop Apps", StatusAction::toggleMiniMonitorForMac,
                 "While a desktop app you're watching is in front, show its network "
                 "and latest connections in a small window beside it.");
    mac.checked = in.showsMiniMonitorForMacApps;
    monitor.submenu.push_back(std::move(mac));
    const auto& hidden = in.miniMonitorHiddenApps;
    if (in.miniMonitorAppToShowFor) {
        const std::string& name = *in.miniMonitorAppToShowFor;
        monitor.submenu.push_back(menuSeparator());
        monitor.submenu.push_back(
            menuItem("Show for " + name, StatusAction::showMiniMonitor,
                     "Show it beside " + name + ", even if you closed it there."));
    } else if (!hidden.empty()) {
        monitor.submenu.push_back(menuSeparator());
    }
    if (!hidden.empty()) {
        monitor.submenu.push_back(menuHeader("Hidden for"));
        for (const auto& [key, name] : hidden) {
            StatusMenuItem again = menuItem(name, StatusAction::showMiniMonitorAgain,
                                            "Show it beside " + name + " again.");
            again.appKey = key;
            again.indentation = 1;
            monitor.submenu.push_back(std::move(again));
        }
    }
    items.push_back(std::move(monitor));
    items.push_back(automationMenuItem(in.automationEnabled, in.automationServerError,
                                       in.automationPort, in.automationPortInUse, in.probePortInUse,
                                       in.uid));

    StatusMenuItem login = menuItem("Open at Login", StatusAction::toggleOpenAtLogin);
    login.checked = in.opensAtLogin;
    items.push_back(std::move(login));
    items.push_back(menuItem("Check for Updates…", StatusAction::checkForUpdates));
    items.push_back(menuSeparator());
    StatusMenuItem quit = menuItem("Quit Tardigon", StatusAction::quit,
                                   watching ? "Throttling keeps running after you quit. Use Stop "
                                              "Watching All to turn it off."
                                            : "");
    quit.quitShortcut = true;
    items.push_back(std::move(quit));
    return items;
}

} // namespace tardigon
