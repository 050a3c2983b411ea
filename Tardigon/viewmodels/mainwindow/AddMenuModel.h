#pragma once

// The + menu of the sidebar as item descriptors, and the rules its items make. The widget side
// turns the descriptors into a fresh QMenu each time the menu opens.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/simulator/SimulatorDevice.h"
#include "model/AppRule.h"

namespace tardigon {

// The app one add-menu item stands for.
struct RuleTarget {
    std::string identifier; // desktop or bundle identifier, or "*" for every app
    std::string name;       // the new rule's display name
    // Absent: a desktop app. Present without a UDID: any simulator; with one: that device.
    std::optional<SimulatorScope> simulator;
    bool operator==(const RuleTarget&) const = default;
};

// Every app on any simulator.
RuleTarget anySimulatorTarget();
// Picking the simulator host application itself means every app on any simulator.
RuleTarget resolvedTarget(RuleTarget target);
// A new enabled rule for the target with unrestricted constant conditions and nothing else.
AppRule newRule(const RuleTarget& target);
// The target of an identifier typed by hand: spaces and tabs trimmed at both ends, named after
// the part behind its last "."; none when nothing is left.
std::optional<RuleTarget> typedIdentifierTarget(std::string_view typed);

// "5 sec. ago", "3 min. ago", "2 hr. ago", "1 day ago", "2 wk. ago", "in 4 min."…: English
// abbreviated units, the largest unit that is at least 1, counted down to whole units.
std::string relativeTimeText(double date, double now);

// What an item's icon is made from.
struct MenuIcon {
    enum class Kind { none, symbol, desktopApp, simulatorApp };
    Kind kind = Kind::none;
    std::string name;                // symbol name or desktop identifier
    std::optional<SimulatorApp> app; // for simulatorApp
    bool operator==(const MenuIcon&) const = default;
};

struct AddMenuItem {
    enum class Kind {
        sectionTitle,      // disabled title
        message,           // disabled text (loading, errors, "No …")
        target,            // adds or selects the rule of `target`
        submenu,           // holds `submenu`
        separator,         //
        chooseApplication, // the file dialog over desktop entries
        enterIdentifier,   // the typed-identifier dialog
    };
    Kind kind = Kind::separator;
    std::string title;
    std::optional<RuleTarget> target;
    MenuIcon icon;
    int indentation = 0;
    std::vector<AddMenuItem> submenu;

    bool isEnabled() const { return kind != Kind::sectionTitle && kind != Kind::message; }
    bool operator==(const AddMenuItem&) const = default;
};

// An application running in the user's session, as the desktop lists it.
struct RunningAppEntry {
    std::optional<std::string> identifier;
    std::optional<std::string> name;
    bool isRegular = false;
};

// What the menu needs of the simulator catalog, read on the main queue.
struct AddMenuCatalog {
    struct RecentBuild {
        SimulatorApp app;
        SimulatorDevice device;
    };
    bool hasLoaded = false;
    std::optional<std::string> errorMessage;
    std::vector<SimulatorDevice> devices;  // catalog order
    std::vector<RecentBuild> recentBuilds; // newest first, at most `recentBuildLimit`
    static constexpr std::size_t recentBuildLimit = 4;
};

// The whole menu: running apps, the simulator section, then the two choosers. `ownIdentifier` is
// the application's own desktop identifier, never offered.
std::vector<AddMenuItem> addMenuItems(const std::vector<RunningAppEntry>& running,
                                      std::string_view ownIdentifier, const AddMenuCatalog& catalog,
                                      double now);
// The item of one device with its submenu of all apps and installed apps.
AddMenuItem deviceMenuItem(const SimulatorDevice& device);

} // namespace tardigon
