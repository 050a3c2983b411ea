#include "viewmodels/mainwindow/SidebarRows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tardigon::sidebar_rows_tests {
namespace {

AppRule macRule(const std::string& name, bool enabled = true) {
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "org.example." + name;
    rule.displayName = name;
    rule.isEnabled = enabled;
    return rule;
}

AppRule simulatorRule(const std::string& name, std::optional<std::string> udid = std::nullopt,
                      std::optional<std::string> deviceName = std::nullopt) {
    AppRule rule = macRule(name);
    rule.appIdentifier = name == "All Apps" ? "*" : "com.example." + name;
    rule.simulator = SimulatorScope(std::move(udid), std::move(deviceName));
    return rule;
}

// "H:title" for a header, the rule's name for a rule row.
std::vector<std::string> describe(const std::vector<SidebarRow>& rows) {
    std::vector<std::string> out;
    for (const SidebarRow& row : rows)
        out.push_back(row.header() ? "H:" + *row.header() : row.rule()->displayName);
    return out;
}

using Names = std::vector<std::string>;

TEST(SidebarRows, SectionsInFixedOrderRulesInStoredOrderEmptySectionsLeftOut) {
    AppRule a = macRule("A"), b = macRule("B"), s1 = simulatorRule("S1"),
            all = simulatorRule("All Apps", "UDID-1");
    struct Case {
        const char* name;
        std::vector<AppRule> rules;
        Names rows;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"only mac", {b, a}, {"H:This Computer", "B", "A"}},
        {"only simulator", {s1}, {"H:iOS Simulator", "S1"}},
        // A simulator rule stored first still comes after every Mac rule; an all-apps rule with
        // a scope is a simulator rule.
        {"mixed",
         {s1, a, all, b},
         {"H:This Computer", "A", "B", "H:iOS Simulator", "S1", "All Apps"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(sidebarRows(c.rules)), c.rows) << c.name;
}

TEST(SidebarRows, RowOfRuleFindsTheFirstRuleRowOnly) {
    AppRule a = macRule("A"), s = simulatorRule("S");
    auto rows = sidebarRows({s, a});
    EXPECT_EQ(rowOfRule(rows, a.id), 1u);
    EXPECT_EQ(rowOfRule(rows, s.id), 3u);
    EXPECT_EQ(rowOfRule(rows, UUID::random()), std::nullopt);
}

// Rows after the removal; the expectation is the name of the rule to select.
TEST(SidebarRows, RemovalSelectsTheRuleInItsPlaceElseBelowElseAbove) {
    AppRule a = macRule("A"), b = macRule("B"), c = macRule("C"), s = simulatorRule("S");
    struct Case {
        const char* name;
        std::vector<AppRule> remaining;
        std::size_t removedRow;
        std::optional<std::string> selects;
    };
    const Case cases[] = {
        // A, B, C in one section: removing B (row 2) selects C, removing C (row 3) selects B.
        {"middle", {a, c}, 2, "C"},
        {"bottom", {a, b}, 3, "B"},
        {"top", {b, c}, 1, "B"},
        // The bottom Mac rule removed: the first simulator rule below the header is next.
        {"across header", {a, s}, 2, "S"},
        // The last simulator rule removed with Mac rules above: the nearest above.
        {"last of last section", {a, b}, 2 + 2, "B"},
        {"only rule", {}, 1, std::nullopt},
        {"index far past the end", {a}, 99, "A"},
    };
    for (const Case& cs : cases) {
        auto rows = sidebarRows(cs.remaining);
        auto row = rowToSelectAfterRemoval(rows, cs.removedRow);
        std::optional<std::string> name;
        if (row)
            name = rows.at(*row).rule()->displayName;
        EXPECT_EQ(name, cs.selects) << cs.name;
    }
}

TEST(RuleSubtitle, PartsJoinedForEveryKindOfRule) {
    std::map<std::string, std::string> devices = {{"AAAA-1111", "iPhone 16"}};
    DeviceNameLookup lookup = [&](const std::string& udid) -> std::optional<std::string> {
        for (const auto& [known, name] : devices)
            if (known.size() == udid.size() &&
                std::equal(known.begin(), known.end(), udid.begin(),
                           [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
                return name;
        return std::nullopt;
    };
    auto with = [](AppRule rule, auto change) {
        change(rule);
        return rule;
    };
    NetworkConditions threeG{780.0, 330.0, 200, 0, 0};
    NetworkConditions custom{500.0, std::nullopt, 50, 0, 0};
    struct Case {
        const char* name;
        AppRule rule;
        std::string subtitle;
    };
    const Case cases[] = {
        {"mac off", macRule("A", false), "Off"},
        {"mac on unrestricted", macRule("A"), "Watching"},
        {"any simulator", simulatorRule("S"), "Any Simulator · Watching"},
        {"device known, any case", with(simulatorRule("S", "aaaa-1111", "Old"), [](auto&) {}),
         "iPhone 16 · Watching"},
        {"device unknown, stored name", simulatorRule("S", "BBBB", "iPad"), "iPad · Watching"},
        {"device unknown, no name", simulatorRule("S", "BBBB"), "Unknown Simulator · Watching"},
        {"except three hosts",
         with(macRule("A"),
              [](AppRule& r) {
                  r.hosts = HostFilter{HostFilter::Mode::except, {"a.com", "b.com", "c.com"}};
              }),
         "not a.com +2 · Watching"},
        {"only one host",
         with(macRule("A"),
              [](AppRule& r) {
                  r.hosts = HostFilter{HostFilter::Mode::only, {"api.io"}};
              }),
         "api.io · Watching"},
        {"empty host list adds nothing",
         with(macRule("A"),
              [](AppRule& r) {
                  r.hosts = HostFilter{HostFilter::Mode::except, {}};
              }),
         "Watching"},
        {"preset by name",
         with(macRule("A"), [&](AppRule& r) { r.profile.shape = ConstantShape{threeG}; }), "3G"},
        {"custom conditions",
         with(macRule("A"), [&](AppRule& r) { r.profile.shape = ConstantShape{custom}; }),
         "↓ 500 kbps · ↑ unlimited · 50 ms"},
        {"off with conditions reads Off",
         with(macRule("A", false), [&](AppRule& r) { r.profile.shape = ConstantShape{threeG}; }),
         "Off"},
        {"airplane hides conditions",
         with(macRule("A"),
              [&](AppRule& r) {
                  r.profile.shape = ConstantShape{threeG};
                  r.failure = FailureMode::airplane();
              }),
         "Airplane Mode"},
        {"99 percent keeps conditions",
         with(macRule("A"),
              [&](AppRule& r) {
                  r.profile.shape = ConstantShape{threeG};
                  r.failure = FailureMode::RefuseConnections{99};
              }),
         "3G · Refuse 99% of connections"},
        {"failure alone",
         with(macRule("A"), [](AppRule& r) { r.failure = FailureMode::NoResponse{}; }),
         "No Throttling · Requests time out"},
        {"everything",
         with(simulatorRule("S", "AAAA-1111"),
              [&](AppRule& r) {
                  r.hosts = HostFilter{HostFilter::Mode::only, {"x.io", "y.io"}};
                  r.profile.shape = ConstantShape{threeG};
                  r.failure = FailureMode::DropConnections{5};
              }),
         "iPhone 16 · x.io +1 · 3G · Drop connections after 5 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ruleSubtitle(c.rule, lookup), c.subtitle) << c.name;
}

TEST(RuleSubtitle, SavedPresetNamesCustomConditions) {
    AppRule rule = macRule("A");
    NetworkConditions slow{64.0, 64.0, 900, 0, 0};
    rule.profile.shape = ConstantShape{slow};
    EXPECT_EQ(ruleSubtitle(rule, nullptr, {{"Basement", slow}}), "Basement");
}

TEST(RuleCell, StyleAndButtonTintFollowTheRuleAndTheSelection) {
    EXPECT_EQ(ruleCellStyle(macRule("A", true)),
              (RuleCellStyle{1.0, "stop.circle.fill", "Stop Watching"}));
    EXPECT_EQ(ruleCellStyle(macRule("A", false)),
              (RuleCellStyle{0.5, "play.circle.fill", "Start Watching"}));
    struct Case {
        bool enabled, emphasized;
        RuleButtonTint tint;
    };
    const Case cases[] = {
        {true, false, RuleButtonTint::stop},
        {false, false, RuleButtonTint::start},
        {true, true, RuleButtonTint::onSelection},
        {false, true, RuleButtonTint::onSelection},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ruleButtonTint(c.enabled, c.emphasized), c.tint);
}

TEST(RuleCell, GeometryOfA270By44Row) {
    auto g = ruleCellGeometry({0, 100, 270, 44});
    EXPECT_EQ(g.icon, (Rect{6, 108, 28, 28}));
    EXPECT_EQ(g.button, (Rect{240, 110, 24, 24}));
    EXPECT_EQ(g.name, (Rect{42, 105, 192, 17}));
    EXPECT_EQ(g.detail, (Rect{42, 123, 192, 15}));
    // Too narrow for any text: the column is empty, never negative.
    EXPECT_EQ(ruleCellGeometry({0, 0, 40, 44}).name.width, 0);
}

TEST(RuleContextMenu, TitlesCommandsAndDuplicates) {
    AppRule on = macRule("Safari");
    on.hosts = HostFilter{HostFilter::Mode::only, {"a.io"}};
    on.failure = FailureMode::NoResponse{};
    auto menu = ruleContextMenu(on);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0], (RuleMenuEntry{"Stop Watching", RuleCommand::toggle, ""}));
    EXPECT_EQ(menu[1].title, "Duplicate");
    EXPECT_EQ(menu[1].toolTip,
              "Make another rule for the same app, for example to treat some hosts differently.");
    EXPECT_EQ(menu[2], (RuleMenuEntry{"", std::nullopt, ""}));
    EXPECT_EQ(menu[3], (RuleMenuEntry{"Delete", RuleCommand::remove, ""}));
    EXPECT_EQ(ruleContextMenu(macRule("B", false))[0].title, "Start Watching");

    AppRule copy = duplicateRule(on);
    AppRule copyOfCopy = duplicateRule(copy);
    EXPECT_NE(copy.id, on.id);
    EXPECT_NE(copyOfCopy.id, copy.id);
    EXPECT_EQ(copy.displayName, "Safari (Copy)");
    EXPECT_EQ(copyOfCopy.displayName, "Safari (Copy) (Copy)");
    copy.id = on.id;
    copy.displayName = on.displayName;
    EXPECT_EQ(copy, on) << "everything else is kept";
}

} // namespace
} // namespace tardigon::sidebar_rows_tests
