#include <gtest/gtest.h>

#include <fstream>

#include "core/analytics/tests/RecordingSink.h"
#include "core/store/RuleStore.h"
#include "core/store/tests/StoreTestSupport.h"
#include "platform/Logger.h"

using namespace tardigon;
using namespace tardigon::testing;
namespace fs = std::filesystem;

namespace {

// Every store here runs with its own configuration and data folders, so the standard domain and
// the desktop files are the test's own.
struct Environment {
    TemporaryDirectory home;
    Environment() {
        setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (home.path / "system").c_str(), 1);
    }
    fs::path installApp(const std::string& id, const char* folder = "data") const {
        fs::path file = home.path / folder / "applications" / (id + ".desktop");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << id << "\n";
        return file;
    }
};

const Environment& environment() {
    static Environment e;
    return e;
}

AppRule macRule(std::string app, bool enabled = true) {
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = std::move(app);
    rule.displayName = rule.appIdentifier;
    rule.isEnabled = enabled;
    rule.profile = ThrottleProfile::defaultProfile();
    return rule;
}

AppRule simulatorRule(std::string app, std::optional<std::string> udid,
                      std::optional<std::string> name = std::nullopt) {
    AppRule rule = macRule(std::move(app));
    rule.simulator = SimulatorScope(std::move(udid), std::move(name));
    return rule;
}

void storeRules(TestDefaults& d, const std::vector<AppRule>& rules) {
    d.setData(RuleStore::configurationKey, encodeText(ThrottleConfiguration{rules, std::nullopt}));
}

struct FixedClock {
    double value = 1000;
    RuleStore::Clock clock() {
        return [this] { return value; };
    }
};

EndpointFailure endpoint(EndpointFailure::Kind kind) {
    EndpointFailure failure;
    failure.id = UUID::random();
    failure.pattern = "api.example.com/v1";
    failure.kind = kind;
    return failure;
}

} // namespace

TEST(RuleStore, LoadingRepairsBundlePathsAndSimulatorHostRules) {
    environment();
    TestDefaults d;
    auto installed = environment().installApp("org.example.Editor");
    auto systemWide = environment().installApp("org.example.Viewer", "system");
    // Only files count, and only identifiers that can name one.
    fs::create_directories(environment().home.path /
                           "data/applications/org.example.Folder.desktop");
    environment().installApp("evil");

    AppRule editor = macRule("org.example.Editor");
    editor.bundlePath = "/old/place/Editor";
    AppRule viewer = macRule("org.example.Viewer");
    AppRule gone = macRule("org.example.Gone");
    gone.bundlePath = "/usr/share/applications/org.example.Gone.desktop";
    AppRule folder = macRule("org.example.Folder");
    AppRule traversal = macRule("../applications/evil");
    AppRule simulator = simulatorRule("com.example.Own", "UDID-1");
    simulator.bundlePath = "/somewhere/Own.app";
    AppRule any = macRule("*");
    any.bundlePath = "/somewhere";
    AppRule host = macRule("com.apple.iphonesimulator", false);
    host.hosts = HostFilter{HostFilter::Mode::only, {"example.com"}};
    host.failure = FailureMode::airplane();
    host.endpointFailures = std::vector{endpoint(EndpointFailure::Kind::timeout)};
    host.bundlePath = "/Applications/Simulator.app";
    AppRule devices = macRule("com.apple.dt.Devices");
    storeRules(d, {editor, viewer, gone, folder, traversal, simulator, any, host, devices});

    RuleStore store(d.defaults);
    const auto& rules = store.configuration().rules;
    ASSERT_EQ(rules.size(), 9u);
    EXPECT_EQ(rules[0].bundlePath, installed.string());
    EXPECT_EQ(rules[1].bundlePath, systemWide.string());
    EXPECT_EQ(rules[2].bundlePath, std::nullopt);
    EXPECT_EQ(rules[3].bundlePath, std::nullopt) << "a folder is not an app";
    EXPECT_EQ(rules[4].bundlePath, std::nullopt) << "an identifier with a path in it";
    EXPECT_EQ(rules[5].bundlePath, std::nullopt);
    EXPECT_EQ(rules[6].bundlePath, std::nullopt);

    AppRule expected = host;
    expected.appIdentifier = "*";
    expected.displayName = "All Apps";
    expected.simulator = SimulatorScope();
    expected.bundlePath = std::nullopt;
    EXPECT_EQ(rules[7], expected);
    EXPECT_EQ(rules[8].appIdentifier, "*");
    EXPECT_EQ(rules[8].simulator, SimulatorScope());

    // Nothing is written until the next change.
    auto stored = *d.reopened()->data(RuleStore::configurationKey);
    EXPECT_EQ(decodeText<ThrottleConfiguration>(std::string(stored.begin(), stored.end())).rules[7],
              host);
}

TEST(RuleStore, UnreadableStoredValuesLoadEmptyAndTheNextSaveReplacesThem) {
    environment();
    struct Case {
        const char* what;
        std::string configuration;
        std::string coverage;
        std::size_t rules;
        std::size_t changes;
    };
    const std::string id = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    const std::string goodRules =
        encodeText(ThrottleConfiguration{{macRule("org.example.A")}, std::nullopt});
    const Case cases[] = {
        {"rules not JSON", "{", "[]", 0, 0},
        {"rules without \"rules\"", "{}", "[]", 0, 0},
        {"one rule broken", R"({"rules":[{"id":"x"}]})", "[]", 0, 0},
        {"unknown reason", goodRules, "[\"" + id + "\",{\"date\":1,\"reason\":\"moved\"}]", 1, 0},
        {"odd coverage array", goodRules, "[\"" + id + "\"]", 1, 0},
        {"date as text", goodRules, "[\"" + id + "\",{\"date\":\"1\",\"reason\":\"added\"}]", 1, 0},
        {"good", goodRules, "[\"" + id + "\",{\"date\":12.5,\"reason\":\"enabled\"}]", 1, 1},
    };
    for (const auto& c : cases) {
        TestDefaults d;
        d.setData(RuleStore::configurationKey, c.configuration);
        d.setData(RuleStore::coverageChangesKey, c.coverage);
        RuleStore store(d.defaults);
        EXPECT_EQ(store.configuration().rules.size(), c.rules) << c.what;
        EXPECT_EQ(store.coverageChanges().size(), c.changes) << c.what;
        auto kept = d.reopened()->data(RuleStore::coverageChangesKey);
        EXPECT_EQ(std::string(kept->begin(), kept->end()), c.coverage) << c.what;
        store.remove(UUID::random());
        auto replaced = d.reopened()->data(RuleStore::coverageChangesKey);
        EXPECT_EQ(decodeCoverageChanges(parseJSON(std::string(replaced->begin(), replaced->end())))
                      .size(),
                  c.changes)
            << c.what;
    }
    TestDefaults d;
    d.setData(RuleStore::coverageChangesKey,
              "[\"" + id + "\",{\"date\":12.5,\"reason\":\"enabled\"}]");
    auto loaded = RuleStore(d.defaults).coverageChanges();
    EXPECT_EQ(loaded.at(*UUID::fromString(id)),
              (CoverageChange{12.5, CoverageChange::Reason::enabled}));
}

TEST(RuleStore, UpdateRecordsTheFirstCoverageRowThatApplies) {
    environment();
    struct Case {
        const char* what;
        std::function<void(AppRule&)> before;
        std::function<void(AppRule&)> change;
        std::optional<CoverageChange::Reason> recorded; // none: the entry from add stays
    };
    const Case cases[] = {
        {"enabled and retargeted at once", [](AppRule& r) { r.isEnabled = false; },
         [](AppRule& r) {
             r.isEnabled = true;
             r.appIdentifier = "com.example.Other";
         },
         CoverageChange::Reason::enabled},
        {"another app while disabled", [](AppRule& r) { r.isEnabled = false; },
         [](AppRule& r) { r.appIdentifier = "com.example.Other"; },
         CoverageChange::Reason::retargeted},
        {"only the device name", [](AppRule&) {},
         [](AppRule& r) { r.simulator->deviceName = "iPad"; }, CoverageChange::Reason::retargeted},
        {"scope dropped", [](AppRule&) {}, [](AppRule& r) { r.simulator.reset(); },
         CoverageChange::Reason::retargeted},
        {"hosts of a disabled rule", [](AppRule& r) { r.isEnabled = false; },
         [](AppRule& r) {
             r.hosts = HostFilter{HostFilter::Mode::except, {"cdn.example.com"}};
         },
         CoverageChange::Reason::retargeted},
        {"profile only", [](AppRule&) {},
         [](AppRule& r) {
             r.profile = ThrottleProfile{ConstantShape{NetworkConditions::presets()[1].conditions}};
         },
         std::nullopt},
        {"disabled", [](AppRule&) {}, [](AppRule& r) { r.isEnabled = false; }, std::nullopt},
    };
    for (const auto& c : cases) {
        TestDefaults d;
        FixedClock clock;
        RuleStore store(d.defaults, clock.clock());
        AppRule rule = simulatorRule("com.example.App", "UDID-1", "iPhone");
        c.before(rule);
        store.add(rule);
        clock.value = 2000;
        c.change(rule);
        store.update(rule);
        EXPECT_EQ(store.configuration().rules.at(0), rule) << c.what;
        CoverageChange expected = c.recorded ? CoverageChange{2000, *c.recorded}
                                             : CoverageChange{1000, CoverageChange::Reason::added};
        EXPECT_EQ(store.coverageChanges().at(rule.id), expected) << c.what;
    }
}

TEST(RuleStore, LookupByAppMatchesTheScopeByDeviceIdentifierOnly) {
    environment();
    TestDefaults d;
    RuleStore store(d.defaults);
    AppRule mac = macRule("com.example.App");
    AppRule anyDevice = simulatorRule("com.example.App", std::nullopt);
    AppRule device = simulatorRule("com.example.App", "UDID-1", "iPhone");
    AppRule duplicate = simulatorRule("com.example.App", "UDID-1", "iPad");
    for (const auto& r : {mac, anyDevice, device, duplicate})
        store.add(r);

    auto found = [&](std::optional<SimulatorScope> scope) {
        const AppRule* r = store.rule("com.example.App", scope);
        return r ? std::optional<UUID>(r->id) : std::nullopt;
    };
    EXPECT_EQ(found(std::nullopt), mac.id);
    EXPECT_EQ(found(SimulatorScope()), anyDevice.id);
    EXPECT_EQ(found(SimulatorScope("UDID-1", "another name")), device.id);
    EXPECT_EQ(found(SimulatorScope("UDID-2")), std::nullopt);
    EXPECT_EQ(store.rule("com.example.app", std::nullopt), nullptr);
    EXPECT_EQ(store.rule(device.id)->simulator->deviceName, "iPhone");
    EXPECT_EQ(store.rule(UUID::random()), nullptr);
}

TEST(RuleStore, ChangesSaveCallBackThenNotifyAndReportTheirEvents) {
    environment();
    RecordedAnalytics analytics;
    TestDefaults d;
    RuleStore store(d.defaults);
    std::vector<std::string> order;
    store.onChange = [&] { order.push_back("onChange"); };
    auto token = NotificationCenter::defaultCenter().addObserver(
        std::string(RuleStore::didChangeNotification), &store,
        [&](const Notification&) { order.push_back("notification"); });

    auto installed = environment().installApp("org.example.Mail");
    AppRule mail = macRule("org.example.Mail", false);
    mail.bundlePath = "/made/up";
    store.add(mail);
    EXPECT_EQ(store.configuration().rules.back().bundlePath, installed.string());
    AppRule own = simulatorRule("com.example.Own", std::nullopt);
    store.add(own);
    store.add(simulatorRule("COM.APPLE.mobilesafari", std::nullopt));
    store.add(macRule("*"));
    EXPECT_EQ(order,
              (std::vector<std::string>{"onChange", "notification", "onChange", "notification",
                                        "onChange", "notification", "onChange", "notification"}));
    using P = Analytics::Properties;
    EXPECT_EQ(analytics.sink->take(),
              (std::vector<RecordingSink::Event>{
                  {"Rule.added", P{{"target", "mac"}, {"app", "org.example.Mail"}}},
                  {"Rule.added", P{{"target", "simulator"}, {"app", "own app"}}},
                  {"Rule.added", P{{"target", "simulator"}, {"app", "COM.APPLE.mobilesafari"}}},
                  {"Rule.added", P{{"target", "mac"}, {"app", "all apps"}}},
              }));

    // Failure labels, endpoint kinds and watching, in the order the store reports them.
    struct Step {
        std::function<void(AppRule&)> change;
        std::vector<RecordingSink::Event> events;
    };
    const Step steps[] = {
        {[](AppRule& r) {
             r.isEnabled = true;
             r.failure = FailureMode::airplane();
         },
         {{"Network.changed",
           P{{"preset", "3G"}, {"failure", "airplane"}, {"target", "simulator"}}},
          {"Rule.watchingStarted", P{{"target", "simulator"}}}}},
        {[](AppRule& r) { r.failure = FailureMode::RefuseConnections{50}; },
         {{"Network.changed",
           P{{"preset", "3G"}, {"failure", "refuse"}, {"target", "simulator"}}}}},
        {[](AppRule& r) { r.failure = FailureMode::DropConnections{5}; },
         {{"Network.changed", P{{"preset", "3G"}, {"failure", "drop"}, {"target", "simulator"}}}}},
        {[](AppRule& r) {
             r.failure = FailureMode::Outages{10, 5};
         },
         {{"Network.changed",
           P{{"preset", "3G"}, {"failure", "outages"}, {"target", "simulator"}}}}},
        {[](AppRule& r) { r.failure = FailureMode::NoResponse{}; },
         {{"Network.changed",
           P{{"preset", "3G"}, {"failure", "timeout"}, {"target", "simulator"}}}}},
        {[](AppRule& r) {
             r.failure.reset();
             r.profile = ThrottleProfile{WaveShape{}};
         },
         {{"Network.changed",
           P{{"preset", "changing"}, {"failure", "none"}, {"target", "simulator"}}}}},
        {[](AppRule& r) {
             r.endpointFailures = std::vector{endpoint(EndpointFailure::Kind::mock)};
         },
         {{"Endpoint.added", P{{"kind", "mock"}}}}},
        {[](AppRule& r) {
             r.endpointFailures->insert(r.endpointFailures->begin(),
                                        endpoint(EndpointFailure::Kind::delay));
         },
         {{"Endpoint.added", P{{"kind", "mock"}}}}},
        {[](AppRule& r) { r.endpointFailures->pop_back(); }, {}},
        {[](AppRule& r) { r.isEnabled = false; },
         {{"Rule.watchingStopped", P{{"target", "simulator"}}}}},
    };
    AppRule rule = own;
    rule.isEnabled = false;
    store.update(rule); // from enabled to disabled first
    analytics.sink->take();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i].change(rule);
        store.update(rule);
        EXPECT_EQ(analytics.sink->take(), steps[i].events) << "step " << i;
    }

    // Nothing changed, or nobody has the id: no save, no callback, no event.
    order.clear();
    store.update(rule);
    AppRule stranger = macRule("org.example.Stranger");
    store.update(stranger);
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(analytics.sink->take().empty());
    EXPECT_EQ(store.rule(stranger.id), nullptr);

    // Removing an unknown id still reports, saves, calls back and notifies.
    d.defaults->remove(RuleStore::configurationKey);
    store.remove(stranger.id);
    EXPECT_EQ(analytics.sink->take(), (std::vector<RecordingSink::Event>{{"Rule.removed", {}}}));
    EXPECT_EQ(order, (std::vector<std::string>{"onChange", "notification"}));
    EXPECT_TRUE(d.reopened()->contains(RuleStore::configurationKey));
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(RuleStore, RemoveTakesEveryRuleWithTheIdAndItsCoverage) {
    environment();
    TestDefaults d;
    RuleStore store(d.defaults);
    AppRule a = macRule("org.example.A");
    AppRule b = macRule("org.example.B");
    AppRule twin = macRule("org.example.Twin");
    twin.id = a.id;
    store.add(a);
    store.add(b);
    store.add(twin);
    store.remove(a.id);
    ASSERT_EQ(store.configuration().rules.size(), 1u);
    EXPECT_EQ(store.configuration().rules[0].id, b.id);
    EXPECT_FALSE(store.coverageChanges().contains(a.id));
    EXPECT_TRUE(store.coverageChanges().contains(b.id));
}

TEST(RuleStore, StoredRulesAndCoverageArePlainJsonThatPythonReads) {
    environment();
    TestDefaults d;
    FixedClock clock;
    clock.value = 787000000.25; // December 2025
    RuleStore store(d.defaults, clock.clock());
    AppRule rule = simulatorRule("com.example.App", "udid-1");
    store.add(rule);
    clock.value += 60;
    store.add(macRule("org.example.B", false));

    std::string out = python(R"(
import base64, datetime, json, sys
domain = json.load(open(sys.argv[1]))
rules = json.loads(base64.b64decode(domain["ProxyConfiguration"]["data"]))
coverage = json.loads(base64.b64decode(domain["RuleCoverageChanges"]["data"]))
print(sorted(rules.keys()), [r["appIdentifier"] for r in rules["rules"]], rules["rules"][0]["simulator"])
reference = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
for key, value in zip(coverage[0::2], coverage[1::2]):
    when = reference + datetime.timedelta(seconds=value["date"])
    print(key == key.upper(), len(key), sorted(value.keys()), value["reason"], when.isoformat())
)",
                             d.defaults->filePath());
    EXPECT_NE(out.find("['rules'] ['com.example.App', 'org.example.B'] {'deviceUDID': 'UDID-1'}\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("True 36 ['date', 'reason'] added 2025-12-09T19:06:40.250000+00:00\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("True 36 ['date', 'reason'] added 2025-12-09T19:07:40.250000+00:00\n"),
              std::string::npos)
        << out;

    RuleStore again(d.reopened());
    EXPECT_EQ(again.configuration(), store.configuration());
    EXPECT_EQ(again.coverageChanges(), store.coverageChanges());
}

TEST(RuleStore, RulesThatCannotBeEncodedAreReportedAndTheCoverageStillSaved) {
    environment();
    ScopedLogCapture log;
    TestDefaults d;
    RuleStore store(d.defaults);
    store.add(macRule("org.example.A"));
    EXPECT_EQ(store.saveError(), std::nullopt);
    AppRule broken = macRule("org.example.B");
    NetworkConditions conditions;
    conditions.latencyMs = std::numeric_limits<double>::quiet_NaN();
    broken.profile = ThrottleProfile{ConstantShape{conditions}};
    int calls = 0;
    store.onChange = [&] { ++calls; };
    store.add(broken);

    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(store.saveError());
    EXPECT_NE(store.saveError()->find("The rules could not be saved"), std::string::npos);
    EXPECT_EQ(log.sink().messages(LogLevel::error).size(), 1u);
    RuleStore again(d.reopened());
    EXPECT_EQ(again.configuration().rules.size(), 1u) << "the previous rules stay on disk";
    EXPECT_EQ(again.coverageChanges().size(), 2u);

    store.remove(broken.id);
    EXPECT_EQ(store.saveError(), std::nullopt);
}

// The migration runs once per process on the standard domain, which is opened once per process:
// each case runs in a freshly started copy of this program.
TEST(RuleStoreMigration, CopiesThePreviousDomainOncePerProcessOnTheStandardDomainOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    environment();
    auto child = [] {
        // A fresh configuration folder of the child's own.
        TemporaryDirectory home;
        setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
        fs::path folder = home.path / "tardigon";
        fs::create_directories(folder);
        std::ofstream(folder / "com.orvendal.ZeroRipple.json")
            << R"({"OnboardingCompleted":true,"AutomationEnabled":true,"SavedPresets":{"data":"W10="},"Volume":3.5})";
        std::ofstream(folder / "com.orvendal.Tardigon.json") << R"({"AutomationEnabled":false})";

        // Another domain never migrates.
        auto other = std::make_shared<Defaults>("com.orvendal.Tardigon", home.path / "elsewhere");
        RuleStore first(other);
        if (Defaults::standard()->contains(RuleStore::migratedKey) ||
            other->contains(RuleStore::migratedKey))
            _exit(10);

        RuleStore store(Defaults::standard());
        auto standard = Defaults::standard();
        if (standard->boolValue("MigratedFromPreviousName") != true)
            _exit(11);
        if (standard->boolValue("AutomationEnabled") != false)
            _exit(12); // an existing value is kept
        if (standard->boolValue("OnboardingCompleted") != true ||
            standard->doubleValue("Volume") != 3.5 ||
            standard->data("SavedPresets") != Bytes{'[', ']'})
            _exit(13);
        // Once per process: a second store does not copy again, even with the flag gone.
        standard->remove("MigratedFromPreviousName");
        standard->remove("OnboardingCompleted");
        RuleStore second(Defaults::standard());
        if (standard->contains("OnboardingCompleted") ||
            standard->contains("MigratedFromPreviousName"))
            _exit(14);
        // The old domain is left as it was.
        std::ifstream old(folder / "com.orvendal.ZeroRipple.json");
        std::string text((std::istreambuf_iterator<char>(old)), {});
        if (text.find("\"Volume\":3.5") == std::string::npos)
            _exit(15);
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(RuleStoreMigration, ASetFlagStopsTheCopy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    environment();
    auto child = [] {
        TemporaryDirectory home;
        setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
        fs::path folder = home.path / "tardigon";
        fs::create_directories(folder);
        std::ofstream(folder / "com.orvendal.ZeroRipple.json") << R"({"OnboardingCompleted":true})";
        std::ofstream(folder / "com.orvendal.Tardigon.json")
            << R"({"MigratedFromPreviousName":true})";
        RuleStore store(Defaults::standard());
        _exit(Defaults::standard()->contains("OnboardingCompleted") ? 1 : 0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// The old domain belongs to the previous name: even a file that cannot be read stays as it is,
// where it is, and nothing is copied from it.
TEST(RuleStoreMigration, AnUnreadablePreviousDomainIsLeftAsItIs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    environment();
    auto child = [] {
        TemporaryDirectory home;
        setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
        fs::path folder = home.path / "tardigon";
        fs::create_directories(folder);
        std::ofstream(folder / "com.orvendal.ZeroRipple.json") << R"({"OnboardingCompleted":tr)";
        RuleStore store(Defaults::standard());
        Defaults::standard()->flush();
        std::ifstream old(folder / "com.orvendal.ZeroRipple.json");
        std::string text((std::istreambuf_iterator<char>(old)), {});
        if (text != R"({"OnboardingCompleted":tr)")
            _exit(1);
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("com.orvendal.ZeroRipple.json."))
                _exit(2);
        if (Defaults::standard()->boolValue("MigratedFromPreviousName") != true)
            _exit(3);
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
