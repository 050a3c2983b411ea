#include "viewmodels/mainwindow/AddMenuModel.h"

#include <algorithm>
#include <cmath>

#include "model/Unicode.h"

namespace tardigon {

RuleTarget anySimulatorTarget() {
    return {std::string(AppRule::anyApp), "All Apps", SimulatorScope()};
}

RuleTarget resolvedTarget(RuleTarget target) {
    if (!target.simulator && SimulatorScope::hostAppIdentifiers().count(target.identifier))
        return anySimulatorTarget();
    return target;
}

AppRule newRule(const RuleTarget& target) {
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = target.identifier;
    rule.displayName = target.name;
    rule.simulator = target.simulator;
    rule.isEnabled = true;
    rule.profile = ThrottleProfile{ConstantShape{NetworkConditions::unrestricted()}};
    return rule;
}

std::optional<RuleTarget> typedIdentifierTarget(std::string_view typed) {
    std::string identifier(trimming(typed, isSpaceOrTab));
    if (identifier.empty())
        return std::nullopt;
    auto dot = identifier.rfind('.');
    std::string name = dot == std::string::npos ? identifier : identifier.substr(dot + 1);
    return RuleTarget{identifier, std::move(name), std::nullopt};
}

std::string relativeTimeText(double date, double now) {
    struct Unit {
        double seconds;
        const char* singular;
        const char* plural;
    };
    static const Unit units[] = {
        {365 * 86400.0, "yr.", "yr."}, {30 * 86400.0, "mo.", "mo."}, {7 * 86400.0, "wk.", "wk."},
        {86400.0, "day", "days"},      {3600.0, "hr.", "hr."},       {60.0, "min.", "min."},
        {1.0, "sec.", "sec."},
    };
    double difference = now - date;
    if (!std::isfinite(difference))
        difference = 0;
    const bool past = difference >= 0;
    const double magnitude = std::fabs(difference);
    const Unit* unit = &units[std::size(units) - 1];
    for (const Unit& u : units) {
        if (magnitude >= u.seconds) {
            unit = &u;
            break;
        }
    }
    const auto count = static_cast<long long>(std::min(magnitude / unit->seconds, 1e15));
    std::string amount = std::to_string(count) + " " + (count == 1 ? unit->singular : unit->plural);
    return past ? amount + " ago" : "in " + amount;
}

namespace {

AddMenuItem titleItem(std::string title) {
    return {AddMenuItem::Kind::sectionTitle, std::move(title), {}, {}, 0, {}};
}

AddMenuItem messageItem(std::string title) {
    return {AddMenuItem::Kind::message, std::move(title), {}, {}, 0, {}};
}

AddMenuItem separatorItem() {
    return {};
}

MenuIcon phoneSymbol() {
    return {MenuIcon::Kind::symbol, "iphone", std::nullopt};
}

MenuIcon simulatorAppIcon(const SimulatorApp& app) {
    return {MenuIcon::Kind::simulatorApp, {}, app};
}

SimulatorScope deviceScope(const SimulatorDevice& device) {
    return SimulatorScope(uppercased(device.udid), device.name);
}

AddMenuItem targetItem(std::string title, RuleTarget target, MenuIcon icon) {
    return {AddMenuItem::Kind::target, std::move(title), std::move(target), std::move(icon), 0, {}};
}

std::vector<AddMenuItem> runningAppItems(const std::vector<RunningAppEntry>& running,
                                         std::string_view ownIdentifier) {
    struct Entry {
        std::string identifier;
        std::string sortName;
        std::string title;
    };
    std::vector<Entry> entries;
    for (const RunningAppEntry& app : running) {
        if (!app.isRegular || !app.identifier || *app.identifier == ownIdentifier ||
            SimulatorScope::hostAppIdentifiers().count(*app.identifier))
            continue;
        entries.push_back({*app.identifier, lowercased(app.name.value_or("")),
                           app.name.value_or(*app.identifier)});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sortName < b.sortName; });
    std::vector<AddMenuItem> items;
    for (Entry& entry : entries) {
        MenuIcon icon{MenuIcon::Kind::desktopApp, entry.identifier, std::nullopt};
        items.push_back(
            targetItem(entry.title, {entry.identifier, entry.title, std::nullopt}, icon));
    }
    return items;
}

void appendSimulatorSection(std::vector<AddMenuItem>& items, const AddMenuCatalog& catalog,
                            double now) {
    items.push_back(titleItem("iOS Simulator"));
    items.push_back(targetItem("All Apps on Any Simulator", anySimulatorTarget(), phoneSymbol()));
    if (!catalog.hasLoaded) {
        items.push_back(messageItem("Loading Simulators…"));
        return;
    }
    if (catalog.errorMessage) {
        items.push_back(messageItem(*catalog.errorMessage));
        return;
    }
    if (!catalog.recentBuilds.empty()) {
        items.push_back(titleItem("Recent Builds"));
        std::size_t shown = 0;
        for (const auto& [app, device] : catalog.recentBuilds) {
            if (shown++ == AddMenuCatalog::recentBuildLimit)
                break;
            std::string title = app.name + " · " + device.name;
            if (app.builtAt)
                title += " — " + relativeTimeText(*app.builtAt, now);
            AddMenuItem item =
                targetItem(std::move(title), {app.bundleIdentifier, app.name, deviceScope(device)},
                           simulatorAppIcon(app));
            item.indentation = 1;
            items.push_back(std::move(item));
        }
        items.push_back(titleItem("All Simulators"));
    }
    bool anyBooted = false;
    std::vector<AddMenuItem> others;
    for (const SimulatorDevice& device : catalog.devices) {
        if (device.isBooted) {
            anyBooted = true;
            items.push_back(deviceMenuItem(device));
        } else {
            others.push_back(deviceMenuItem(device));
        }
    }
    if (!anyBooted)
        items.push_back(messageItem("No Simulators Running"));
    if (!others.empty())
        items.push_back(
            {AddMenuItem::Kind::submenu, "Other Simulators", {}, {}, 0, std::move(others)});
}

} // namespace

AddMenuItem deviceMenuItem(const SimulatorDevice& device) {
    const SimulatorScope scope = deviceScope(device);
    std::vector<AddMenuItem> submenu;
    submenu.push_back(targetItem("All Apps on This Simulator",
                                 {std::string(AppRule::anyApp), "All Apps", scope}, phoneSymbol()));
    submenu.push_back(separatorItem());
    submenu.push_back(titleItem("Installed Apps"));
    for (const SimulatorApp& app : device.apps)
        submenu.push_back(
            targetItem(app.name, {app.bundleIdentifier, app.name, scope}, simulatorAppIcon(app)));
    if (device.apps.empty())
        submenu.push_back(messageItem("No Apps Installed"));
    return {AddMenuItem::Kind::submenu, device.name + " · " + device.runtime, {}, phoneSymbol(), 0,
            std::move(submenu)};
}

std::vector<AddMenuItem> addMenuItems(const std::vector<RunningAppEntry>& running,
                                      std::string_view ownIdentifier, const AddMenuCatalog& catalog,
                                      double now) {
    std::vector<AddMenuItem> items;
    items.push_back(titleItem("Running Apps"));
    std::vector<AddMenuItem> apps = runningAppItems(running, ownIdentifier);
    // A heading over nothing reads as a menu still loading; say that no app qualifies, as the
    // simulator section does.
    if (apps.empty())
        items.push_back(messageItem("No Apps Running"));
    for (AddMenuItem& item : apps)
        items.push_back(std::move(item));
    items.push_back(separatorItem());
    appendSimulatorSection(items, catalog, now);
    items.push_back(separatorItem());
    items.push_back({AddMenuItem::Kind::chooseApplication, "Choose Application…", {}, {}, 0, {}});
    items.push_back({AddMenuItem::Kind::enterIdentifier, "Enter App Identifier…", {}, {}, 0, {}});
    return items;
}

} // namespace tardigon
