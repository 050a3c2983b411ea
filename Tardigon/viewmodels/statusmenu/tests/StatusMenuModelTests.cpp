#include "viewmodels/statusmenu/StatusMenuModel.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

using E = ProxySnapshot::Extension;
using S = ProxySnapshot::Status;

const NetworkConditions threeG{780.0, 330.0, 200, 0, 0};

AppRule rule(const std::string& name, bool enabled = true) {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = "org.example." + name;
    r.displayName = name;
    r.isEnabled = enabled;
    return r;
}

// "-" for separators, "title [on] (off)" otherwise.
std::vector<std::string> describe(const std::vector<StatusMenuItem>& items) {
    std::vector<std::string> out;
    for (const StatusMenuItem& i : items) {
        if (i.isSeparator) {
            out.emplace_back("-");
            continue;
        }
        out.push_back(i.title + (i.checked ? " [on]" : "") + (i.enabled ? "" : " (off)"));
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(StatusItem, StatusTextByExtensionAndProxy) {
    struct Case {
        ProxySnapshot proxy;
        std::int64_t watching, throttled;
        const char* text;
        bool active;
    };
    const Case cases[] = {
        {{E::unknown, S::connected, true}, 1, 0, "Allow the network extension to start", false},
        {{E::activating, S::invalid, false}, 0, 0, "Setting up…", false},
        {{E::needsApproval, S::invalid, false},
         0,
         0,
         "Allow the extension at the password prompt",
         false},
        {{E::needsApproval, S::invalid, false, true},
         0,
         0,
         "Answer Tardigon's question to install the extension",
         false},
        {{E::failed, S::invalid, false}, 0, 0, "Extension unavailable", false},
        {{E::ready, S::disconnected, true}, 0, 0, "Not watching anything", true},
        {{E::ready, S::connected, false}, 2, 1, "Watching 2 apps · 1 throttled", true},
        {{E::ready, S::connected, false}, 1, 0, "Watching 1 app", true},
        {{E::ready, S::invalid, false}, 1, 0, "Starting…", false},
        {{E::ready, S::connecting, false}, 1, 0, "Starting…", false},
        {{E::ready, S::reasserting, false}, 1, 0, "Starting…", false},
        {{E::ready, S::disconnected, false}, 1, 0, "Proxy is off", false},
        {{E::ready, S::disconnecting, false}, 1, 0, "Proxy is off", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusText(c.proxy, c.watching, c.throttled), c.text);
        EXPECT_EQ(isProxyActive(c.proxy), c.active) << c.text;
    }
    AppRule plain = rule("A"), slow = rule("B"), off = rule("C", false);
    slow.profile.shape = ConstantShape{threeG};
    off.profile.shape = ConstantShape{threeG};
    EXPECT_EQ(watchingCount({plain, slow, off}), 2);
    EXPECT_EQ(throttledCount({plain, slow, off}), 1);
}

TEST(StatusItem, ActiveIconSizes) {
    struct Case {
        double thickness;
        ActiveIconSize size;
    };
    for (Case c : {Case{24, {55, 22, 16}}, Case{22, {50, 20, 14}}, Case{26, {60, 24, 17}},
                   Case{40, {60, 24, 17}}, Case{10, {45, 18, 13}}})
        EXPECT_EQ(activeIconSize(c.thickness), c.size) << c.thickness;
}

// A tray's square slot narrows the capsule to the slot with the glyph at its size; a slot wide
// enough keeps the capsule as it is.
TEST(StatusItem, ActiveIconSizesInANarrowSlot) {
    struct Case {
        double thickness, slot;
        ActiveIconSize size;
    };
    for (Case c :
         {Case{24, 24, {24, 22, 16}}, Case{22, 22, {22, 20, 14}}, Case{26, 26, {26, 24, 17}},
          Case{26, 20.5, {20, 20, 14}}, Case{24, 55, {55, 22, 16}}, Case{24, 80, {55, 22, 16}}})
        EXPECT_EQ(activeIconSize(c.thickness, c.slot), c.size) << c.thickness << " " << c.slot;
}

TEST(StatusMenu, OrderWithoutRulesAndWithThem) {
    StatusMenuInput input;
    input.statusText = "Not watching anything";
    EXPECT_EQ(describe(statusMenuItems(input)),
              (Lines{"Not watching anything (off)", "-", "No apps yet (off)", "-", "Open Tardigon…",
                     "Add App…", "Request Inspector…", "Mini Monitor", "Automation",
                     "Open at Login", "Check for Updates…", "-", "Quit Tardigon"}));
    EXPECT_EQ(statusMenuItems(input).back().toolTip, "");

    input.rules = {rule("A"), rule("B", false)};
    input.relaunchCandidateNames = {"Demo on iPhone 16"};
    input.opensAtLogin = true;
    auto items = statusMenuItems(input);
    EXPECT_EQ(describe(items),
              (Lines{"Not watching anything (off)", "-", "A — Watching [on]", "B — Off", "-",
                     "Relaunch Demo on iPhone 16", "-", "Stop Watching All", "-", "Open Tardigon…",
                     "Add App…", "Request Inspector…", "Mini Monitor", "Automation",
                     "Open at Login [on]", "Check for Updates…", "-", "Quit Tardigon"}));
    EXPECT_EQ(items.back().toolTip,
              "Throttling keeps running after you quit. Use Stop Watching All to turn it off.");
    input.relaunchCandidateNames = {"a", "b", "c"};
    EXPECT_EQ(statusMenuItems(input)[5].title, "Relaunch 3 Simulator Apps");
}

TEST(StatusMenu, RuleTitlesAndSubmenuStates) {
    NetworkConditions custom{123.0, std::nullopt, 5, 0, 0};
    auto with = [](AppRule r, auto change) {
        change(r);
        return r;
    };
    DeviceNameLookup none = [](const std::string&) { return std::optional<std::string>(); };
    struct Case {
        const char* name;
        AppRule rule;
        std::vector<NetworkPreset> saved;
        std::string title;
        Lines checked; // submenu items whose state is on
    };
    const Case cases[] = {
        {"3G",
         with(rule("A"), [](AppRule& r) { r.profile.shape = ConstantShape{threeG}; }),
         {},
         "A — 3G",
         {"3G", "None"}},
        {"custom with 30 percent refused",
         with(rule("A"),
              [&](AppRule& r) {
                  r.profile.shape = ConstantShape{custom};
                  r.failure = FailureMode::RefuseConnections{30};
              }),
         {},
         "A — Custom",
         {"Custom: ↓ 123 kbps · ↑ unlimited · 5 ms…", "Refuse 30% of connections…"}},
        {"airplane",
         with(rule("A"), [](AppRule& r) { r.failure = FailureMode::airplane(); }),
         {},
         "A — Airplane Mode",
         {"Airplane Mode", "No Throttling", "Refuse Connections"}},
        {"built-in beats saved",
         with(rule("A"), [](AppRule& r) { r.profile.shape = ConstantShape{threeG}; }),
         {{"Mine", threeG}},
         "A — 3G",
         {"3G", "Mine", "None"}},
        {"off keeps its settings",
         with(rule("A", false), [](AppRule& r) { r.profile.shape = ConstantShape{threeG}; }),
         {},
         "A — Off",
         {"3G", "None"}},
        {"unknown simulator",
         with(rule("A"), [](AppRule& r) { r.simulator = SimulatorScope("GONE"); }),
         {},
         "A · Unknown Simulator — Watching",
         {"No Throttling", "None"}},
    };
    for (const Case& c : cases) {
        StatusMenuItem item = ruleMenuItem(c.rule, c.saved, none);
        EXPECT_EQ(item.title, c.title) << c.name;
        EXPECT_EQ(item.checked, c.rule.isEnabled) << c.name;
        Lines checked;
        for (const StatusMenuItem& sub : item.submenu)
            if (sub.checked)
                checked.push_back(sub.title);
        EXPECT_EQ(checked, c.checked) << c.name;
        EXPECT_EQ(item.submenu[0].title, c.rule.isEnabled ? "Stop Watching" : "Start Watching");
    }
    // Airplane Mode turns airplane mode off when on, on when off.
    AppRule plane = with(rule("A"), [](AppRule& r) { r.failure = FailureMode::airplane(); });
    EXPECT_EQ(ruleMenuItem(plane, {}, none).submenu[1].failure, std::nullopt);
    EXPECT_EQ(ruleMenuItem(rule("B"), {}, none).submenu[1].failure, FailureMode::airplane());
}

TEST(StatusMenu, FailureChoicesAndAutomation) {
    Lines titles;
    for (const auto& [title, failure] : failureChoices())
        titles.push_back(title);
    EXPECT_EQ(titles,
              (Lines{"None", "Refuse Connections", "Refuse Half of Connections",
                     "Requests Time Out", "Drop Connections After 10 s", "Intermittent Outages"}));
    EXPECT_EQ(failureChoices()[5].second, FailureMode(FailureMode::Outages{20, 5}));
    EXPECT_EQ(failureChoices()[4].second, FailureMode(FailureMode::DropConnections{10}));

    struct Case {
        bool enabled;
        std::optional<std::string> error;
        Lines lines;
    };
    const Case cases[] = {
        {false,
         std::nullopt,
         {"What Can Automation Do?…", "Set Up AI Agents…", "-", "Allow Automation", "-",
          "Install Command Line Tool…", "Copy UI Test Helper"}},
        {true,
         std::nullopt,
         {"What Can Automation Do?…", "Set Up AI Agents…", "-", "Allow Automation [on]",
          "Listening on 127.0.0.1:47300 (off)", "-", "Install Command Line Tool…",
          "Copy UI Test Helper"}},
        {true,
         "Port 47300 is in use.",
         {"What Can Automation Do?…", "Set Up AI Agents…", "-", "Allow Automation [on]",
          "Port 47300 is in use. (off)", "-", "Install Command Line Tool…", "Copy UI Test Helper"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(automationMenuItem(c.enabled, c.error, 47300).submenu), c.lines);

    // Ports that another user's Tardigon holds are said by whom, the probe's whether or not
    // automation is on.
    const PortInUse automation{47300, 1501, "alice", "Tardigon"};
    const PortInUse probe{47301, 1501, "alice", "Tardigon"};
    EXPECT_EQ(
        describe(automationMenuItem(true, "Couldn't listen", 47300, automation, probe, 0).submenu),
        (Lines{"What Can Automation Do?…", "Set Up AI Agents…", "-", "Allow Automation [on]",
               "Port 47300 is in use by another user's Tardigon (alice) (off)",
               "Request monitoring is off: port 47301 is in use by another user's Tardigon "
               "(alice) (off)",
               "-", "Install Command Line Tool…", "Copy UI Test Helper"}));
    EXPECT_EQ(
        describe(automationMenuItem(false, std::nullopt, 47300, std::nullopt, probe, 0).submenu)[4],
        "Request monitoring is off: port 47301 is in use by another user's Tardigon "
        "(alice) (off)");
}

} // namespace
} // namespace tardigon
