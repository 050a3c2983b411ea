#include "viewmodels/mainwindow/RuleEditorTexts.h"

#include "viewmodels/common/Formatters.h"

namespace tardigon {

NetworkConditions shownConditions(const ThrottleProfile& profile) {
    if (auto constant = std::get_if<ConstantShape>(&profile.shape))
        return constant->conditions;
    return profile.conditions(0);
}

bool isUnderAirplaneMode(const AppRule& rule) {
    return rule.failure && rule.failure->isAirplane();
}

StripTitle networkStripTitle(const AppRule& rule, const std::vector<NetworkPreset>& saved) {
    if (isUnderAirplaneMode(rule))
        return {"Airplane Mode", "airplane", true};
    const NetworkConditions c = shownConditions(rule.profile);
    StripTitle strip{{}, "speedometer", c != NetworkConditions::unrestricted()};
    if (!strip.highlighted) {
        strip.title = "No Throttling";
        return strip;
    }
    for (const auto* list : {&NetworkConditions::presets(), &saved}) {
        for (const NetworkPreset& preset : *list) {
            if (preset.conditions == c) {
                strip.title = preset.name;
                return strip;
            }
        }
    }
    strip.title = "\xE2\x86\x93 " + bandwidthText(c.downloadKbps) + " \xE2\x86\x91 " +
                  bandwidthText(c.uploadKbps);
    return strip;
}

StripTitle failuresStripTitle(const AppRule& rule) {
    std::vector<std::string> parts;
    if (rule.failure && !isUnderAirplaneMode(rule))
        parts.push_back(rule.failure->title());
    if (rule.endpointFailures && !rule.endpointFailures->empty()) {
        const std::size_t n = rule.endpointFailures->size();
        parts.push_back(std::to_string(n) + " endpoint" + (n == 1 ? "" : "s"));
    }
    if (parts.empty())
        return {"No Failures", "bolt.horizontal", false};
    std::string title = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i)
        title += " \xC2\xB7 " + parts[i];
    return {title, "bolt.horizontal", true};
}

StripTitle hostsStripTitle(const AppRule& rule) {
    if (!rule.hosts || rule.hosts->patterns.empty())
        return {"All Hosts", "globe", false};
    const auto& patterns = rule.hosts->patterns;
    std::string title =
        (rule.hosts->mode == HostFilter::Mode::only ? "Only " : "Except ") + patterns.front();
    if (patterns.size() > 1)
        title += " +" + std::to_string(patterns.size() - 1);
    return {title, "globe", false};
}

StatsLine statsLine(const std::optional<AppRule>& rule, const std::optional<RuleStats>& stats,
                    double downloadRate, double uploadRate, bool isMonitoringRequests) {
    if (stats && rule && rule->isEnabled) {
        std::vector<std::string> parts{"\xE2\x86\x93 " + rateText(downloadRate),
                                       "\xE2\x86\x91 " + rateText(uploadRate)};
        parts.push_back(std::to_string(stats->activeFlows) + " connection" +
                        (stats->activeFlows == 1 ? "" : "s"));
        if (stats->isOffline)
            parts.emplace_back("offline now");
        if (stats->failedConnections != 0)
            parts.push_back(std::to_string(stats->failedConnections) + " refused or cut off");
        if (stats->droppedDatagrams != 0)
            parts.push_back(std::to_string(stats->droppedDatagrams) + " UDP packets dropped");
        std::string text = parts.front();
        for (std::size_t i = 1; i < parts.size(); ++i)
            text += "  \xC2\xB7  " + parts[i];
        return {text, stats->isOffline};
    }
    if (rule && rule->isEnabled)
        return {"Waiting for the proxy to start\xE2\x80\xA6", false};
    if (rule && rule->simulator && isMonitoringRequests)
        return {"Seeing requests, but not changing anything. Turn on Watching to apply network "
                "conditions.",
                false};
    return {"Off. Turn on Watching to see this app's traffic.", false};
}

std::string idleListText(const std::optional<AppRule>& rule) {
    return rule && rule->isEnabled ? std::string() : std::string("Not watching.");
}

std::string profileNote(const ThrottleProfile& profile, const std::vector<NetworkPreset>& saved) {
    if (std::holds_alternative<ConstantShape>(profile.shape))
        return {};
    return "This rule uses a changing profile (" + profileSummary(profile, saved) +
           "). Choosing a preset replaces it.";
}

} // namespace tardigon
