#pragma once

// The sidebar's rule list without widgets: its rows, each rule row's subtitle and geometry, the
// context menu of a row, duplicates, and where the selection goes when a rule is removed.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/AppRule.h"
#include "model/NetworkConditions.h"
#include "viewmodels/common/ViewGeometry.h"

namespace tardigon {

// One row of the list: a section title or a snapshot of a rule as it was at the last rebuild.
struct SidebarRow {
    std::variant<std::string, AppRule> value;

    bool isHeader() const { return std::holds_alternative<std::string>(value); }
    const std::string* header() const { return std::get_if<std::string>(&value); }
    const AppRule* rule() const { return std::get_if<AppRule>(&value); }
    bool operator==(const SidebarRow&) const = default;
};

struct SidebarMetrics {
    static constexpr double headerHeight = 24;
    static constexpr double ruleHeight = 44;
    static constexpr double defaultWidth = 270;
};

inline constexpr const char* macAppsSectionTitle = "This Computer";
inline constexpr const char* simulatorSectionTitle = "iOS Simulator";

// Mac rules under "This Computer", then simulator rules under "iOS Simulator", each in stored
// order; an empty section has no header either.
std::vector<SidebarRow> sidebarRows(const std::vector<AppRule>& rules);

// The index of the first row showing the rule with `id`.
std::optional<std::size_t> rowOfRule(const std::vector<SidebarRow>& rows, const UUID& id);

// After removing the rule that was at row `removedRow`, the row to select in the rebuilt list:
// the row now at that place if it is a rule, else the nearest rule below (across a header),
// else the nearest above; none when no rule is left.
std::optional<std::size_t> rowToSelectAfterRemoval(const std::vector<SidebarRow>& rows,
                                                   std::size_t removedRow);

// The name of a device by UDID, ignoring case, as the simulator catalog knows it.
using DeviceNameLookup = std::function<std::optional<std::string>(const std::string& udid)>;

// The simulator a scope names: "Any Simulator" without a UDID, else the catalog's name for the
// device, else the stored name, else "Unknown Simulator".
std::string simulatorName(const SimulatorScope& scope, const DeviceNameLookup& deviceName);

// The cell's grey line: simulator, hosts and effect joined with " · ".
std::string ruleSubtitle(const AppRule& rule, const DeviceNameLookup& deviceName,
                         const std::vector<NetworkPreset>& savedPresets = {});

// What the cell shows besides its texts.
struct RuleCellStyle {
    double contentAlpha = 1; // icon and both labels
    std::string_view buttonSymbol = "play.circle.fill";
    std::string_view buttonTitle = "Start Watching"; // tooltip and accessible name
    bool operator==(const RuleCellStyle&) const = default;
};
RuleCellStyle ruleCellStyle(const AppRule& rule);

// The button's tint: on a selected row of the focused list it is the text colour on the accent
// colour, else red while the rule is on and the accent colour while it is off.
enum class RuleButtonTint { onSelection, stop, start };
RuleButtonTint ruleButtonTint(bool isEnabled, bool emphasized);

struct RuleCellGeometry {
    Rect icon;
    Rect button;
    Rect name;
    Rect detail;
};
RuleCellGeometry ruleCellGeometry(const Rect& bounds);

// A copy of `rule` under a new id, named with " (Copy)" appended.
AppRule duplicateRule(const AppRule& rule);

// The rule context menu: what each entry does to the clicked rule.
enum class RuleCommand { toggle, duplicate, remove };
struct RuleMenuEntry {
    std::string title; // empty for the separator
    std::optional<RuleCommand> command;
    std::string toolTip;
    bool operator==(const RuleMenuEntry&) const = default;
};
std::vector<RuleMenuEntry> ruleContextMenu(const AppRule& rule);

} // namespace tardigon
