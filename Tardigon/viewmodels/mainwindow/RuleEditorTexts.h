#pragma once

// The rule editor's texts without widgets: the titles of its strip of pill buttons, the
// statistics line and the empty texts of its connection list, and the note on changing profiles.

#include "model/AppRule.h"
#include "model/RuleStats.h"

#include <optional>
#include <string>
#include <vector>

namespace tardigon {

struct StripTitle {
    std::string title;
    std::string symbol;
    bool highlighted = false;
    bool operator==(const StripTitle&) const = default;
};

// The conditions a rule shows: its constant conditions, or where a changing profile starts.
NetworkConditions shownConditions(const ThrottleProfile& profile);
// Whether the rule refuses every connection (a refusal of exactly 100 percent).
bool isUnderAirplaneMode(const AppRule& rule);

StripTitle networkStripTitle(const AppRule& rule, const std::vector<NetworkPreset>& saved);
StripTitle failuresStripTitle(const AppRule& rule);
// Never highlighted.
StripTitle hostsStripTitle(const AppRule& rule);

// The one line under the strip.
struct StatsLine {
    std::string text;
    bool isOffline = false; // orange instead of the secondary label colour
    bool operator==(const StatsLine&) const = default;
};
StatsLine statsLine(const std::optional<AppRule>& rule, const std::optional<RuleStats>& stats,
                    double downloadRate, double uploadRate, bool isMonitoringRequests);
// The connection list's empty text while no statistics are shown.
std::string idleListText(const std::optional<AppRule>& rule);

inline constexpr const char* clearedListText = "Cleared. Use the app to see what it connects to.";
inline constexpr const char* nothingYetListText =
    "Nothing yet. Use the app to see its connections here.";

// The note in the network popover for a changing profile; empty for constant conditions.
std::string profileNote(const ThrottleProfile& profile, const std::vector<NetworkPreset>& saved);

} // namespace tardigon
