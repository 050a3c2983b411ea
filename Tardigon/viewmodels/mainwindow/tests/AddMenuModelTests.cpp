#include "viewmodels/mainwindow/AddMenuModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tardigon {
namespace {

const double now = 1'800'000'000;

// One line per item: "-" for a separator, "#" for a title, "!" for a disabled message, ">" for a
// submenu, "+" for a target (with its identifier and scope), "…" for the two choosers.
std::vector<std::string> describe(const std::vector<AddMenuItem>& items) {
    std::vector<std::string> out;
    for (const AddMenuItem& item : items) {
        using K = AddMenuItem::Kind;
        switch (item.kind) {
        case K::separator:
            out.emplace_back("-");
            break;
        case K::sectionTitle:
            out.push_back("# " + item.title);
            break;
        case K::message:
            out.push_back("! " + item.title);
            break;
        case K::submenu:
            out.push_back("> " + item.title);
            break;
        case K::target: {
            std::string scope = "mac";
            if (item.target->simulator)
                scope = item.target->simulator->deviceUDID.value_or("any");
            out.push_back(std::string(item.indentation, ' ') + "+ " + item.title + " [" +
                          item.target->identifier + " " + scope + "]");
            break;
        }
        case K::chooseApplication:
        case K::enterIdentifier:
            out.push_back("… " + item.title);
            break;
        }
    }
    return out;
}

SimulatorDevice device(std::string udid, std::string name, bool booted,
                       std::vector<SimulatorApp> apps = {}) {
    return {std::move(udid), std::move(name), "iOS 18.1", booted, std::move(apps)};
}

SimulatorApp app(std::string id, std::string name, std::optional<double> builtAt = std::nullopt) {
    return {std::move(id), std::move(name), "/apps/" + name + ".app", builtAt, std::nullopt};
}

using Lines = std::vector<std::string>;

TEST(AddMenu, RunningAppsRegularOnlySortedWithoutOurselvesOrTheSimulatorHost) {
    std::vector<RunningAppEntry> running = {
        {"org.gnome.Nautilus", "files", true},
        {"firefox", "Firefox", true},
        {"com.orvendal.Tardigon", "Tardigon", true},
        {"com.apple.iphonesimulator", "Simulator", true},
        {"com.apple.dt.Devices", "Devices", true},
        {"org.example.hidden", "Hidden", false},
        {std::nullopt, "No ID", true},
        {"org.example.Nameless", std::nullopt, true},
    };
    auto items = addMenuItems(running, "com.orvendal.Tardigon", {}, now);
    Lines lines = describe(items);
    Lines head(lines.begin(), lines.begin() + 5);
    // An app without a name sorts as "" and is titled by its identifier.
    EXPECT_EQ(head, (Lines{"# Running Apps", "+ org.example.Nameless [org.example.Nameless mac]",
                           "+ files [org.gnome.Nautilus mac]", "+ Firefox [firefox mac]", "-"}));
    EXPECT_EQ(items[1].icon.kind, MenuIcon::Kind::desktopApp);
    EXPECT_EQ(items[3].target->name, "Firefox");

    // Only apps that are never listed: a note under the heading, as when nothing runs.
    Lines none = describe(addMenuItems({running[2], running[5]}, "com.orvendal.Tardigon", {}, now));
    EXPECT_EQ(Lines(none.begin(), none.begin() + 3),
              (Lines{"# Running Apps", "! No Apps Running", "-"}));
}

TEST(AddMenu, SimulatorSectionByCatalogState) {
    SimulatorDevice booted = device("B1", "iPhone 16", true, {app("com.x.a", "Alpha")});
    SimulatorDevice off = device("O1", "iPad", false);
    struct Case {
        const char* name;
        AddMenuCatalog catalog;
        Lines section; // between the first separator and the second
    };
    const Case cases[] = {
        {"loading",
         {false, std::nullopt, {booted}, {}},
         {"# iOS Simulator", "+ All Apps on Any Simulator [* any]", "! Loading Simulators…"}},
        {"error",
         {true, "xcrun isn't available", {}, {}},
         {"# iOS Simulator", "+ All Apps on Any Simulator [* any]", "! xcrun isn't available"}},
        {"nothing booted",
         {true, std::nullopt, {off}, {}},
         {"# iOS Simulator", "+ All Apps on Any Simulator [* any]", "! No Simulators Running",
          "> Other Simulators"}},
        {"no devices",
         {true, std::nullopt, {}, {}},
         {"# iOS Simulator", "+ All Apps on Any Simulator [* any]", "! No Simulators Running"}},
        {"all booted",
         {true, std::nullopt, {booted}, {}},
         {"# iOS Simulator", "+ All Apps on Any Simulator [* any]", "> iPhone 16 · iOS 18.1"}},
        {"recent builds",
         {true,
          std::nullopt,
          {booted, off},
          {{app("com.x.a", "Alpha", now - 300), booted},
           {app("com.x.b", "Beta", now - 7200), booted}}},
         {"# iOS Simulator", "+ All Apps on Any Simulator [* any]", "# Recent Builds",
          " + Alpha · iPhone 16 — 5 min. ago [com.x.a B1]",
          " + Beta · iPhone 16 — 2 hr. ago [com.x.b B1]", "# All Simulators",
          "> iPhone 16 · iOS 18.1", "> Other Simulators"}},
    };
    for (const Case& c : cases) {
        Lines lines = describe(addMenuItems({}, "", c.catalog, now));
        // No app qualifies: the heading says so rather than standing over nothing.
        Lines expected = {"# Running Apps", "! No Apps Running", "-"};
        expected.insert(expected.end(), c.section.begin(), c.section.end());
        expected.insert(expected.end(), {"-", "… Choose Application…", "… Enter App Identifier…"});
        EXPECT_EQ(lines, expected) << c.name;
    }
}

TEST(AddMenu, RecentBuildsAreCutToFour) {
    SimulatorDevice booted = device("B1", "iPhone", true);
    AddMenuCatalog catalog{true, std::nullopt, {booted}, {}};
    for (int i = 0; i < 5; ++i)
        catalog.recentBuilds.push_back({app("id" + std::to_string(i), "App", now - i), booted});
    auto items = addMenuItems({}, "", catalog, now);
    int shown = 0;
    for (const AddMenuItem& item : items)
        shown += item.indentation == 1;
    EXPECT_EQ(shown, 4);
}

TEST(AddMenu, DeviceSubmenuTargetsThatDeviceInUpperCase) {
    auto item = deviceMenuItem(
        device("ab-12", "iPhone 16", true, {app("com.x.a", "Alpha"), app("com.x.b", "Beta")}));
    EXPECT_EQ(item.icon.name, "iphone");
    EXPECT_EQ(describe(item.submenu),
              (Lines{"+ All Apps on This Simulator [* AB-12]", "-", "# Installed Apps",
                     "+ Alpha [com.x.a AB-12]", "+ Beta [com.x.b AB-12]"}));
    EXPECT_EQ(item.submenu[0].target->name, "All Apps");
    EXPECT_EQ(item.submenu[3].target->simulator->deviceName, "iPhone 16");
    EXPECT_EQ(item.submenu[3].icon.kind, MenuIcon::Kind::simulatorApp);

    auto empty = deviceMenuItem(device("C", "iPad", false));
    EXPECT_EQ(describe(empty.submenu).back(), "! No Apps Installed");
}

TEST(AddMenu, TargetsAndNewRules) {
    // The simulator host picked as a desktop app means every app on any simulator.
    for (const char* host : {"com.apple.iphonesimulator", "com.apple.dt.Devices"})
        EXPECT_EQ(resolvedTarget({host, "Simulator", std::nullopt}), anySimulatorTarget());
    RuleTarget hostOnDevice{"com.apple.iphonesimulator", "S", SimulatorScope("U")};
    EXPECT_EQ(resolvedTarget(hostOnDevice), hostOnDevice);

    struct Case {
        const char* typed;
        std::optional<RuleTarget> target;
    };
    const Case cases[] = {
        {"  com.example.Widget\t", RuleTarget{"com.example.Widget", "Widget", std::nullopt}},
        {"curl", RuleTarget{"curl", "curl", std::nullopt}},
        {"org.example.", RuleTarget{"org.example.", "", std::nullopt}},
        {" \t ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(typedIdentifierTarget(c.typed), c.target) << c.typed;

    AppRule rule = newRule({"firefox", "Firefox", std::nullopt});
    EXPECT_EQ(rule.appIdentifier, "firefox");
    EXPECT_EQ(rule.displayName, "Firefox");
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_EQ(rule.profile, ThrottleProfile{ConstantShape{NetworkConditions::unrestricted()}});
    EXPECT_FALSE(rule.hosts || rule.failure || rule.endpointFailures || rule.bundlePath ||
                 rule.simulator);
    EXPECT_NE(newRule({"a", "a", std::nullopt}).id, newRule({"a", "a", std::nullopt}).id);
}

TEST(RelativeTime, AbbreviatedLargestWholeUnit) {
    struct Case {
        double ago;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 sec. ago"},        {1, "1 sec. ago"},     {59.9, "59 sec. ago"},
        {60, "1 min. ago"},       {3599, "59 min. ago"}, {3600, "1 hr. ago"},
        {86399, "23 hr. ago"},    {86400, "1 day ago"},  {2 * 86400, "2 days ago"},
        {7 * 86400, "1 wk. ago"}, {-240, "in 4 min."},   {400 * 86400, "1 yr. ago"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relativeTimeText(now - c.ago, now), c.text) << c.ago;
}

} // namespace
} // namespace tardigon
