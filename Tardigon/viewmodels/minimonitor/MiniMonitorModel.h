#pragma once

// What the mini monitor decides and shows, without widgets: which app it follows, where the
// panel stands, what closing it does, the texts of its rows and summary, and its network menu.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/AppRule.h"
#include "model/ConnectionInfo.h"
#include "model/NetworkConditions.h"
#include "model/RuleStats.h"
#include "model/UUID.h"
#include "requests/RequestEvent.h"
#include "viewmodels/common/ViewGeometry.h"

namespace tardigon::minimonitor {

inline constexpr double panelWidth = 320;
inline constexpr double panelHeight = 380;
inline constexpr std::size_t maximumRows = 100;

// ---- the target ----

struct SimulatorTarget {
    std::string bundleID;
    std::string device; // upper case
    std::string launch;
    bool operator==(const SimulatorTarget&) const = default;
};
struct MacTarget {
    UUID ruleID;
    std::int32_t pid = 0;
    bool operator==(const MacTarget&) const = default;
};
using Target = std::variant<SimulatorTarget, MacTarget>;

// Survives launches: hidden apps and close counts.
std::string appKey(const Target& target);
// One launch: a relaunched app or a restarted process is another.
std::string launchKey(const Target& target);

// The running application in front, as the desktop tells it.
struct FrontApp {
    std::string identifier;                // desktop application ID, or the executable's name
    std::optional<std::string> bundlePath; // its desktop file
    std::int32_t pid = 0;
};

struct TargetInputs {
    std::optional<FrontApp> front;
    std::string ownIdentifier = "com.orvendal.Tardigon";
    bool showsForSimulator = true;
    bool showsForMacApps = true;
    // The request log's foreground app and whether it reported in the last 10 s.
    std::optional<SimulatorTarget> foreground;
    bool foregroundIsReporting = false;
    const std::vector<AppRule>* rules = nullptr;
    std::optional<Target> current;
};
std::optional<Target> targetFor(const TargetInputs& inputs);

// The Mac rule that covers an app: exact identifiers first, then a parent identifier or the same
// bundle path; only enabled rules, and the current target's rule even when it is off.
const AppRule* macRule(const std::vector<AppRule>& rules, std::string_view identifier,
                       const std::optional<std::string>& bundlePath,
                       const std::optional<UUID>& currentRuleID);

// ---- placement, in screen coordinates with the origin at the top left, y downwards ----

struct Screen {
    Rect frame;
    Rect visibleFrame;
};
// Where the panel of `panelSize` goes beside `window`: right of it, else left of it, else the
// lower right corner of the visible frame; kept inside the visible frame. None without a screen.
std::optional<Rect> placement(const Rect& window, const std::vector<Screen>& screens,
                              double panelWidth, double panelHeight);

// ---- closing ----

struct CloseOutcome {
    std::map<std::string, std::int64_t> counts;
    std::set<std::string> hidden;
    bool farewell = false;
};
// A close of the app `key`: one more close (saturating), hidden for good from the second.
CloseOutcome closePanel(std::map<std::string, std::int64_t> counts, std::set<std::string> hidden,
                        const std::string& key);
inline constexpr std::string_view farewellText =
    "Won't show for this app again.\nTo bring it back, use Mini Monitor in Tardigon's menu.";
inline constexpr double farewellSeconds = 2.8;

// The app key split at its first "|": ("mac", "<UUID>") or ("sim", "<bundle ID>").
std::optional<std::pair<std::string, std::string>> splitKey(std::string_view key);

// ---- rows and texts ----

enum class Tone { label, secondary, green, orange, red, purple };

struct CellText {
    std::string method;
    std::string status;
    Tone statusTone = Tone::secondary;
    std::string path;
    Tone pathTone = Tone::label;
    std::string tooltip;
    std::string time;
    bool operator==(const CellText&) const = default;
};
CellText requestCell(const RequestEvent& event);
CellText connectionCell(const ConnectionInfo& connection);

// Whether the list shows something else than before (identities compared in order).
std::string rowIdentity(const RequestEvent& event);
std::string rowIdentity(const ConnectionInfo& connection);

bool isFailed(const RequestEvent& event);
std::string requestSummary(const std::vector<RequestEvent>& events);
std::string requestSummary(std::size_t requests, std::size_t failed);

// The connections worth listing: open ones and those that lasted under 10 minutes.
std::vector<ConnectionInfo> listedConnections(const std::vector<ConnectionInfo>& connections);

struct StatsSnapshot {
    double time = 0;
    RuleStats stats;
};
// The summary of a Mac app and the snapshot to keep for the next rates.
std::string statsLine(const RuleStats& stats, const std::optional<StatsSnapshot>& previous,
                      double now);
// Bytes per second between two counts; 0 when the counter went back or time did not move, and
// never infinite or NaN.
double rate(std::uint64_t before, std::uint64_t after, double seconds);

// ---- the network menu ----

struct Off {
    bool operator==(const Off&) const = default;
};
struct AirplaneMode {
    bool operator==(const AirplaneMode&) const = default;
};
using NetworkChoice = std::variant<Off, NetworkConditions, AirplaneMode>;

struct MenuItem {
    std::string title;                   // empty for a separator
    std::optional<NetworkChoice> choice; // none for separators and "Custom"
    bool separator = false;
};
struct NetworkMenu {
    std::vector<MenuItem> items;
    std::size_t selected = 0;
};
NetworkMenu networkMenu(const AppRule& rule, const std::vector<NetworkPreset>& saved);

// The rule after the user picked `choice` for it.
AppRule choosing(AppRule rule, const NetworkChoice& choice);

} // namespace tardigon::minimonitor
