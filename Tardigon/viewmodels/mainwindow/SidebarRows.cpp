#include "viewmodels/mainwindow/SidebarRows.h"

#include "viewmodels/common/Formatters.h"

namespace tardigon {

std::vector<SidebarRow> sidebarRows(const std::vector<AppRule>& rules) {
    std::vector<SidebarRow> rows;
    for (bool simulator : {false, true}) {
        bool headed = false;
        for (const AppRule& rule : rules) {
            if (rule.simulator.has_value() != simulator)
                continue;
            if (!headed)
                rows.push_back(
                    {std::string(simulator ? simulatorSectionTitle : macAppsSectionTitle)});
            headed = true;
            rows.push_back({rule});
        }
    }
    return rows;
}

std::optional<std::size_t> rowOfRule(const std::vector<SidebarRow>& rows, const UUID& id) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (const AppRule* rule = rows[i].rule(); rule && rule->id == id)
            return i;
    return std::nullopt;
}

std::optional<std::size_t> rowToSelectAfterRemoval(const std::vector<SidebarRow>& rows,
                                                   std::size_t removedRow) {
    const std::size_t start = std::min(removedRow, rows.size());
    for (std::size_t i = start; i < rows.size(); ++i)
        if (rows[i].rule())
            return i;
    for (std::size_t i = start; i-- > 0;)
        if (rows[i].rule())
            return i;
    return std::nullopt;
}

std::string simulatorName(const SimulatorScope& scope, const DeviceNameLookup& deviceName) {
    if (!scope.deviceUDID)
        return "Any Simulator";
    if (auto known = deviceName ? deviceName(*scope.deviceUDID) : std::nullopt)
        return *known;
    return scope.deviceName.value_or("Unknown Simulator");
}

std::string ruleSubtitle(const AppRule& rule, const DeviceNameLookup& deviceName,
                         const std::vector<NetworkPreset>& savedPresets) {
    std::vector<std::string> parts;
    if (rule.simulator)
        parts.push_back(simulatorName(*rule.simulator, deviceName));
    if (rule.hosts && !rule.hosts->patterns.empty()) {
        const auto& patterns = rule.hosts->patterns;
        std::string hosts = rule.hosts->mode == HostFilter::Mode::except ? "not " : "";
        hosts += patterns.front();
        if (patterns.size() > 1)
            hosts += " +" + std::to_string(patterns.size() - 1);
        parts.push_back(std::move(hosts));
    }
    if (!rule.changesTraffic()) {
        parts.emplace_back(rule.isEnabled ? "Watching" : "Off");
    } else if (rule.failure && rule.failure->isAirplane()) {
        parts.push_back(rule.failure->title());
    } else {
        parts.push_back(profileSummary(rule.profile, savedPresets));
        if (rule.failure)
            parts.push_back(rule.failure->title());
    }
    std::string subtitle;
    for (const std::string& part : parts) {
        if (!subtitle.empty())
            subtitle += " · ";
        subtitle += part;
    }
    return subtitle;
}

RuleCellStyle ruleCellStyle(const AppRule& rule) {
    if (rule.isEnabled)
        return {1.0, "stop.circle.fill", "Stop Watching"};
    return {0.5, "play.circle.fill", "Start Watching"};
}

RuleButtonTint ruleButtonTint(bool isEnabled, bool emphasized) {
    if (emphasized)
        return RuleButtonTint::onSelection;
    return isEnabled ? RuleButtonTint::stop : RuleButtonTint::start;
}

RuleCellGeometry ruleCellGeometry(const Rect& bounds) {
    const double w = bounds.width;
    const double h = bounds.height;
    RuleCellGeometry g;
    g.icon = {bounds.x + 6, bounds.y + (h - 28) / 2, 28, 28};
    g.button = {bounds.x + w - 30, bounds.y + (h - 24) / 2, 24, 24};
    const double textX = g.icon.maxX() + 8;
    const double textWidth = std::max(0.0, g.button.x - textX - 6);
    g.name = {textX, bounds.y + h / 2 - 17, textWidth, 17};
    g.detail = {textX, bounds.y + h / 2 + 1, textWidth, 15};
    return g;
}

AppRule duplicateRule(const AppRule& rule) {
    AppRule copy = rule;
    copy.id = UUID::random();
    copy.displayName += " (Copy)";
    return copy;
}

std::vector<RuleMenuEntry> ruleContextMenu(const AppRule& rule) {
    return {
        {rule.isEnabled ? "Stop Watching" : "Start Watching", RuleCommand::toggle, {}},
        {"Duplicate", RuleCommand::duplicate,
         "Make another rule for the same app, for example to treat some hosts differently."},
        {{}, std::nullopt, {}},
        {"Delete", RuleCommand::remove, {}},
    };
}

} // namespace tardigon
