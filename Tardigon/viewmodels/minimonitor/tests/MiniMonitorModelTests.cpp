#include "viewmodels/minimonitor/MiniMonitorModel.h"

#include <gtest/gtest.h>

#include <limits>

namespace tardigon::minimonitor {
namespace {

UUID id(int n) {
    return *UUID::fromString(
        std::string("00000000-0000-0000-0000-00000000000").append(std::to_string(n)));
}

AppRule macRuleFixture(int n, std::string identifier, bool enabled = true,
                       std::optional<std::string> bundlePath = {}) {
    AppRule rule;
    rule.id = id(n);
    rule.appIdentifier = std::move(identifier);
    rule.displayName = rule.appIdentifier;
    rule.isEnabled = enabled;
    rule.bundlePath = std::move(bundlePath);
    return rule;
}

TEST(MiniMonitorKeys, AppAndLaunchKeys) {
    Target sim = SimulatorTarget{"com.example.shop", "ABC-1", "L7"};
    Target mac = MacTarget{id(1), 4242};
    EXPECT_EQ(appKey(sim), "sim|com.example.shop");
    EXPECT_EQ(launchKey(sim), "sim|com.example.shop|ABC-1|L7");
    EXPECT_EQ(appKey(mac), "mac|00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(launchKey(mac), "mac|00000000-0000-0000-0000-000000000001|4242");
    EXPECT_EQ(splitKey("mac|X"), (std::pair<std::string, std::string>{"mac", "X"}));
    EXPECT_EQ(splitKey("|X"), std::nullopt);
    EXPECT_EQ(splitKey("sim|"), std::nullopt);
}

TEST(MiniMonitorTarget, ChoosesByTheAppInFront) {
    const std::vector<AppRule> rules = {
        macRuleFixture(1, "org.gnome"),
        macRuleFixture(2, "org.gnome.Weather"),
        macRuleFixture(3, "firefox", false),
        macRuleFixture(4, "*"),
        macRuleFixture(5, "editor", true, "/usr/share/applications/org.kde.kate.desktop"),
    };
    SimulatorTarget foreground{"com.example.shop", "DEV", "L1"};
    struct Case {
        const char* name;
        std::optional<FrontApp> front;
        bool showsSim, showsMac, reporting;
        std::optional<Target> current;
        std::optional<Target> expected;
    };
    auto front = [](std::string identifier, std::optional<std::string> path = {}) {
        return FrontApp{std::move(identifier), std::move(path), 77};
    };
    const Case cases[] = {
        {"nothing in front", std::nullopt, true, true, true, {}, {}},
        {"ourselves", front("com.orvendal.Tardigon"), true, true, true, {}, {}},
        {"simulator reporting",
         front("com.apple.iphonesimulator"),
         true,
         true,
         true,
         {},
         Target{foreground}},
        {"simulator silent", front("com.apple.iphonesimulator"), true, true, false, {}, {}},
        {"simulator switched off", front("com.apple.dt.Devices"), false, true, true, {}, {}},
        {"exact rule over an earlier prefix rule",
         front("org.gnome.Weather"),
         true,
         true,
         true,
         {},
         Target{MacTarget{id(2), 77}}},
        {"prefix after a dot",
         front("org.gnome.Maps"),
         true,
         true,
         true,
         {},
         Target{MacTarget{id(1), 77}}},
        {"no dot, no prefix", front("org.gnomeish"), true, true, true, {}, {}},
        {"same desktop file, other identifier",
         front("kate", "/usr/share/applications/org.kde.kate.desktop"),
         true,
         true,
         true,
         {},
         Target{MacTarget{id(5), 77}}},
        {"disabled rule never starts", front("firefox"), true, true, true, {}, {}},
        {"disabled rule of the shown app stays", front("firefox"), true, true, true,
         Target{MacTarget{id(3), 77}}, Target{MacTarget{id(3), 77}}},
        {"all-apps rule never", front("anything.at.all"), true, true, true, {}, {}},
        {"mac apps switched off", front("org.gnome.Maps"), true, false, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetInputs in;
        in.front = c.front;
        in.showsForSimulator = c.showsSim;
        in.showsForMacApps = c.showsMac;
        in.foreground = foreground;
        in.foregroundIsReporting = c.reporting;
        in.rules = &rules;
        in.current = c.current;
        EXPECT_EQ(targetFor(in), c.expected);
    }
}

TEST(MiniMonitorPlacement, BesideTheWindowElseInTheCorner) {
    const std::vector<Screen> screens = {
        {{0, 0, 1920, 1080}, {0, 32, 1920, 1048}},
        {{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}},
    };
    struct Case {
        const char* name;
        Rect window;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {"right of it, tops aligned", {100, 200, 800, 600}, Rect{912, 200, 320, 380}},
        {"left when the right is short", {1200, 100, 600, 500}, Rect{868, 100, 320, 380}},
        {"corner when neither side has room",
         {100, 100, 1700, 900},
         Rect{1920 - 320 - 16, 1080 - 380 - 16, 320, 380}},
        {"on the second screen", {2000, 50, 600, 400}, Rect{2612, 50, 320, 380}},
        {"kept below the top bar", {100, 0, 800, 600}, Rect{912, 32, 320, 380}},
        {"kept above the bottom", {100, 900, 800, 150}, Rect{912, 1080 - 380, 320, 380}},
        {"off every screen: the first, clamped", {5000, 5000, 400, 400}, Rect{1600, 700, 320, 380}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placement(c.window, screens, 320, 380), c.expected);
    }
    EXPECT_EQ(placement({0, 0, 400, 400}, {}, 320, 380), std::nullopt);
    // A panel larger than the visible frame keeps its top on screen.
    auto big = placement({0, 0, 100, 100}, {{{0, 0, 300, 300}, {0, 20, 300, 280}}}, 320, 380);
    EXPECT_EQ(big->y, 20);
}

TEST(MiniMonitorClosing, SecondCloseHidesForGood) {
    auto first = closePanel({}, {}, "sim|a");
    EXPECT_FALSE(first.farewell);
    EXPECT_EQ(first.counts.at("sim|a"), 1);
    EXPECT_TRUE(first.hidden.empty());
    auto second = closePanel(first.counts, first.hidden, "sim|a");
    EXPECT_TRUE(second.farewell);
    EXPECT_EQ(second.counts.at("sim|a"), 2);
    EXPECT_EQ(second.hidden, (std::set<std::string>{"sim|a"}));
    // An edited defaults file cannot make the count wrap around.
    auto huge = closePanel({{"mac|b", std::numeric_limits<std::int64_t>::max()}}, {}, "mac|b");
    EXPECT_EQ(huge.counts.at("mac|b"), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(huge.farewell);
    auto negative = closePanel({{"mac|b", -5}}, {}, "mac|b");
    EXPECT_EQ(negative.counts.at("mac|b"), 1);
}

RequestEvent event(std::string id, std::optional<std::int64_t> status = 200,
                   std::optional<double> duration = 0.2) {
    RequestEvent e;
    e.id = std::move(id);
    e.method = "get";
    e.url = "https://api.example.com/a/b?x=1";
    e.state = RequestEvent::State::finished;
    e.status = status;
    e.duration = duration;
    return e;
}

TEST(MiniMonitorTexts, RequestCells) {
    struct Case {
        const char* name;
        RequestEvent e;
        std::string status;
        Tone tone;
        std::string time;
    };
    auto with = [](RequestEvent e, auto change) {
        change(e);
        return e;
    };
    const Case cases[] = {
        {"ok", event("1", 200, 0.8437), "200 OK", Tone::green, "843 ms"},
        {"seconds", event("2", 302, 3.27), "302 Found", Tone::secondary, "3.3 s"},
        {"not found", event("3", 404, {}), "404 Not Found", Tone::red, "…"},
        {"pending", with(event("4"), [](auto& e) { e.state = RequestEvent::State::started; }),
         "Pending", Tone::secondary, "200 ms"},
        {"done without status", event("5", std::nullopt), "Done", Tone::secondary, "200 ms"},
        {"cancelled", with(event("6", std::nullopt), [](auto& e) { e.errorCode = -999; }),
         "Cancelled", Tone::secondary, "200 ms"},
        {"unknown error", with(event("7", std::nullopt), [](auto& e) { e.errorCode = -1200; }),
         "Error -1200", Tone::red, "200 ms"},
        {"mocked", with(event("8"), [](auto& e) { e.injected = "Mocked"; }), "200 mocked",
         Tone::purple, "200 ms"},
        {"injected", with(event("9"), [](auto& e) { e.injected = "Offline"; }), "Offline",
         Tone::orange, "200 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CellText cell = requestCell(c.e);
        EXPECT_EQ(cell.status, c.status);
        EXPECT_EQ(cell.statusTone, c.tone);
        EXPECT_EQ(cell.time, c.time);
        EXPECT_EQ(cell.method, "GET");
    }
    EXPECT_EQ(requestCell(event("p")).path, "/a/b?x=1");
    auto bare = event("q");
    bare.url = "https://example.com";
    EXPECT_EQ(requestCell(bare).path, "/");
    // A 3 MB URL: the row gets the path's start and end, the tooltip its start.
    auto huge = event("r");
    huge.url = "https://example.com/" + std::string(3'000'000, 'a') + "?end=1";
    const CellText cell = requestCell(huge);
    EXPECT_LE(cell.path.size(), 2048u);
    EXPECT_EQ(cell.path.substr(0, 4), "/aaa");
    EXPECT_EQ(cell.path.substr(cell.path.size() - 6), "?end=1");
    EXPECT_LE(cell.tooltip.size(), 2048u);
}

TEST(MiniMonitorTexts, SummaryCountsFailures) {
    std::vector<RequestEvent> events;
    EXPECT_EQ(requestSummary(events), "Click a request to inspect it");
    events.push_back(event("a", 399));
    EXPECT_EQ(requestSummary(events), "1 request · click to inspect");
    for (int i = 0; i < 149; ++i)
        events.push_back(event(std::string("b").append(std::to_string(i)), i < 2 ? 404 : 200));
    events.back().status.reset();
    events.back().error = "offline";
    EXPECT_EQ(requestSummary(events), "150 requests · 3 failed · click to inspect");
}

TEST(MiniMonitorTexts, ConnectionsAndRates) {
    ConnectionInfo open;
    open.id = id(1);
    open.host = "api.example.com";
    open.port = "443";
    open.bytesDownloaded = 2048;
    open.duration = 7200;
    ConnectionInfo refused = open;
    refused.id = id(2);
    refused.outcome = "Refused (failure mode)";
    refused.failed = true;
    refused.bytesDownloaded = 0;
    refused.duration = 700;
    auto cell = connectionCell(open);
    EXPECT_EQ(cell.status, "Open");
    EXPECT_EQ(cell.statusTone, Tone::green);
    EXPECT_EQ(cell.time, "↓ 2 KB");
    EXPECT_EQ(cell.tooltip, "api.example.com:443");
    auto failed = connectionCell(refused);
    EXPECT_EQ(failed.status, "Refused");
    EXPECT_EQ(failed.statusTone, Tone::orange);
    EXPECT_EQ(failed.time, "—");
    // The two-hour open connection stays, the closed one of 700 s goes; a closed one stays while
    // its duration is under ten minutes.
    EXPECT_EQ(listedConnections({open, refused}).size(), 1u);
    for (auto [duration, listed] :
         {std::pair{120.0, true}, std::pair{599.0, true}, std::pair{600.0, false}}) {
        ConnectionInfo closed = refused;
        closed.duration = duration;
        EXPECT_EQ(listedConnections({open, closed}).size(), listed ? 2u : 1u) << duration;
    }
    EXPECT_NE(rowIdentity(open), rowIdentity(refused));

    RuleStats first;
    first.ruleID = id(1);
    first.bytesUploaded = 1000;
    first.bytesDownloaded = 5000;
    first.activeFlows = 3;
    EXPECT_EQ(statsLine(first, std::nullopt, 10),
              "↓ 0 KB/s  ↑ 0 KB/s  ·  3 open · click for details");
    RuleStats later = first;
    later.bytesDownloaded = 5000 + 4096;
    later.bytesUploaded = 500; // went back: 0
    EXPECT_EQ(statsLine(later, StatsSnapshot{10, first}, 12),
              "↓ 2 KB/s  ↑ 0 KB/s  ·  3 open · click for details");
    EXPECT_EQ(rate(0, 100, 0), 0);
    EXPECT_EQ(rate(0, std::numeric_limits<std::uint64_t>::max(), 1e-300), 1e15);
}

TEST(MiniMonitorNetwork, MenuOrderSelectionAndChoices) {
    NetworkConditions mine, other, odd;
    mine.downloadKbps = 123;
    other.latencyMs = 7;
    odd.latencyMs = 999;
    std::vector<NetworkPreset> saved = {{"Mine", mine}, {"Other", other}};
    const auto& presets = NetworkConditions::presets();
    ASSERT_EQ(presets.size(), 8u);
    AppRule rule = macRuleFixture(1, "app");
    rule.profile = ThrottleProfile{ConstantShape{presets[2].conditions}};
    NetworkMenu menu = networkMenu(rule, saved);
    std::vector<std::string> titles;
    for (const auto& item : menu.items)
        titles.push_back(item.separator ? "-" : item.title);
    std::vector<std::string> expected = {"Off", "-"};
    for (const auto& preset : presets)
        expected.push_back(preset.name);
    expected.insert(expected.end(), {"Mine", "Other", "-", "Airplane Mode"});
    EXPECT_EQ(titles, expected);
    EXPECT_EQ(menu.selected, 4u);

    AppRule custom = rule;
    custom.profile = ThrottleProfile{ConstantShape{odd}};
    auto customMenu = networkMenu(custom, saved);
    EXPECT_EQ(customMenu.items[2].title, "Custom");
    EXPECT_FALSE(customMenu.items[2].choice);
    EXPECT_EQ(customMenu.selected, 2u);

    AppRule airplane = choosing(rule, AirplaneMode{});
    EXPECT_EQ(networkMenu(airplane, saved).selected, menu.items.size() - 1);
    airplane.isEnabled = false;
    EXPECT_EQ(networkMenu(airplane, saved).selected, 0u);

    // A preset clears airplane mode but keeps any other failure.
    AppRule back = choosing(choosing(rule, AirplaneMode{}), presets[0].conditions);
    EXPECT_FALSE(back.failure);
    EXPECT_TRUE(back.isEnabled);
    AppRule dropping = rule;
    dropping.failure = FailureMode{FailureMode::DropConnections{5}};
    EXPECT_EQ(choosing(dropping, presets[1].conditions).failure, dropping.failure);
    AppRule off = choosing(dropping, Off{});
    EXPECT_FALSE(off.isEnabled);
    EXPECT_EQ(off.profile, dropping.profile);
}

} // namespace
} // namespace tardigon::minimonitor
