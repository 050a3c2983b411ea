#include <gtest/gtest.h>

#include <functional>

#include "RunCommand.h"
#include "model/ThrottleConfiguration.h"

namespace throttle_configuration_tests {

using namespace tardigon;

namespace {

using Mode = HostFilter::Mode;
constexpr std::optional<std::string> none;

UUID ruleID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

AppRule macRule(std::string app, std::optional<std::string> bundlePath = std::nullopt) {
    return AppRule{.id = ruleID(1),
                   .appIdentifier = app,
                   .displayName = app,
                   .bundlePath = std::move(bundlePath)};
}
AppRule simulatorRule(std::string app, std::optional<std::string> udid = std::nullopt) {
    return AppRule{.id = ruleID(2),
                   .appIdentifier = app,
                   .displayName = app,
                   .simulator = SimulatorScope(std::move(udid))};
}
AppRule withHosts(AppRule rule, Mode mode, std::vector<std::string> patterns) {
    rule.hosts = HostFilter{mode, std::move(patterns)};
    return rule;
}
AppRule disabled(AppRule rule) {
    rule.isEnabled = false;
    return rule;
}

FlowSource macApp(std::string signing, std::optional<std::string> host = none,
                  std::optional<std::string> path = none) {
    return FlowSource{std::move(signing), std::nullopt, std::move(host), std::move(path)};
}
// Built as the application builds it: the UDID as given, no change of case.
FlowSource simulatorApp(std::string signing, std::optional<std::string> udid,
                        std::optional<std::string> host = none) {
    return FlowSource{std::move(signing), SimulatorProcess{std::move(udid), std::nullopt},
                      std::move(host)};
}

} // namespace

TEST(ThrottleConfiguration, RuleLookupRanksCandidates) {
    const std::map<std::string, std::string> signedAs{
        {"ABCDE12345.com.example.app", "com.example.app"}};
    struct Case {
        const char* title;
        std::vector<AppRule> rules;
        FlowSource source;
        int expected; // index into rules, -1 for no rule
        int rank = -1;
        bool useMap = false;
    } cases[] = {
        {"exact identifier", {macRule("com.example.app")}, macApp("com.example.app"), 0, 8},
        {"dotted prefix", {macRule("com.example.app")}, macApp("com.example.app.widget"), 0, 4},
        {"prefix without a dot",
         {macRule("com.example.app")},
         macApp("com.example.application"),
         -1},
        {"exact beats prefix",
         {macRule("com.example"), macRule("com.example.app")},
         macApp("com.example.app"),
         1,
         8},
        {"earliest among equals",
         {macRule("com.example"), macRule("com.example.app")},
         macApp("com.example.app.x"),
         0,
         4},
        {"disabled rule of higher rank is skipped",
         {macRule("com.example"), disabled(macRule("com.example.app"))},
         macApp("com.example.app"),
         0,
         4},
        {"only disabled rules", {disabled(macRule("a"))}, macApp("a"), -1},
        {"bundle identifier through the map",
         {simulatorRule("com.example.app")},
         simulatorApp("ABCDE12345.com.example.app", "D1"),
         0,
         8,
         true},
        {"bundle identifier needs the map",
         {simulatorRule("com.example.app")},
         simulatorApp("ABCDE12345.com.example.app", "D1"),
         -1},
        {"dotted prefix of the bundle identifier",
         {simulatorRule("com.example")},
         simulatorApp("ABCDE12345.com.example.app", "D1"),
         0,
         4,
         true},
        {"device scope beats any device",
         {simulatorRule("*"), simulatorRule("*", "d1"), simulatorRule("com.example.app"),
          simulatorRule("com.example.app", "d1")},
         simulatorApp("com.example.app", "D1"),
         3,
         9},
        {"app on any device beats all apps on the device",
         {simulatorRule("*", "D1"), simulatorRule("com.example.app")},
         simulatorApp("com.example.app", "D1"),
         1,
         8},
        {"all apps on the device beat all apps on any device",
         {simulatorRule("*"), simulatorRule("*", "D1")},
         simulatorApp("com.example.app", "D1"),
         1,
         1},
        {"all apps on any device", {simulatorRule("*")}, simulatorApp("x", "D1"), 0, 0},
        {"device UDIDs compare without case",
         {simulatorRule("*", "ab12-cd34")},
         simulatorApp("x", "AB12-cd34"),
         0,
         1},
        {"other device", {simulatorRule("*", "D1")}, simulatorApp("x", "D2"), -1},
        {"device scope and a runtime process",
         {simulatorRule("*", "D1")},
         simulatorApp("x", std::nullopt),
         -1},
        {"any-device scope and a runtime process",
         {simulatorRule("*")},
         simulatorApp("x", std::nullopt),
         0,
         0},
        {"all apps without a scope cover nothing", {macRule("*")}, macApp("*x"), -1},
        {"all apps without a scope, simulator source", {macRule("*")}, simulatorApp("x", "D1"), -1},
        {"Mac rule and a simulator source",
         {macRule("com.example.app")},
         simulatorApp("com.example.app", "D1"),
         -1},
        {"simulator rule and a Mac source",
         {simulatorRule("com.example.app")},
         macApp("com.example.app"),
         -1},
        {"bundle path",
         {macRule("com.example.mac", "/Applications/Example.app")},
         macApp("other", none, "/Applications/Example.app/Contents/MacOS/Example"),
         0,
         4},
        {"bundle path with a final slash",
         {macRule("com.example.mac", "/Applications/Example.app/")},
         macApp("other", none, "/Applications/Example.app/Contents/MacOS/Example"),
         0,
         4},
        {"bundle path is no text prefix",
         {macRule("com.example.mac", "/Applications/Example.app")},
         macApp("other", none, "/Applications/Example.app2/Contents/MacOS/Example"),
         -1},
        {"the bundle itself is no process inside it",
         {macRule("com.example.mac", "/Applications/Example.app")},
         macApp("other", none, "/Applications/Example.app"),
         -1},
        {"empty bundle path", {macRule("com.example.mac", "")}, macApp("other", none, "/x"), -1},
        {"identifier ranks above the bundle path",
         {macRule("com.example.mac", "/Applications/Example.app")},
         macApp("com.example.mac", none, "/Applications/Example.app/Contents/MacOS/Example"),
         0,
         8},
        {"except filter, matching host",
         {withHosts(macRule("a"), Mode::except, {"ads.example"})},
         macApp("a", "x.ads.example"),
         -1},
        {"except filter, other host",
         {withHosts(macRule("a"), Mode::except, {"ads.example"})},
         macApp("a", "api.example"),
         0,
         8},
        {"except filter, no host",
         {withHosts(macRule("a"), Mode::except, {"ads.example"})},
         macApp("a"),
         0,
         8},
        {"only filter, matching host",
         {withHosts(macRule("a"), Mode::only, {"api.example"})},
         macApp("a", "API.example"),
         0,
         10},
        {"only filter, no host",
         {withHosts(macRule("a"), Mode::only, {"api.example"})},
         macApp("a"),
         -1},
        {"filter without patterns adds nothing",
         {withHosts(macRule("a"), Mode::only, {})},
         macApp("a"),
         0,
         8},
        {"only filter beats a plain rule",
         {macRule("a"), withHosts(macRule("a"), Mode::only, {"api.example"})},
         macApp("a", "api.example"),
         1,
         10},
        {"highest rank",
         {withHosts(simulatorRule("com.example.app", "D1"), Mode::only, {"api.example"})},
         simulatorApp("com.example.app", "d1", "v2.api.example"),
         0,
         11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ThrottleConfiguration configuration{c.rules};
        if (c.useMap)
            configuration.simulatorBundleIdentifiers = signedAs;
        const AppRule* found = configuration.rule(c.source);
        if (c.expected < 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        EXPECT_EQ(found, &configuration.rules[static_cast<std::size_t>(c.expected)]);
        // matchRank itself uses the source as given; the map is only the lookup's.
        if (!c.useMap) {
            EXPECT_EQ(configuration.rules[c.expected].matchRank(c.source), c.rank);
        }
    }
}

TEST(ThrottleConfiguration, CompletedSourceKeepsItsOwnBundleIdentifier) {
    ThrottleConfiguration configuration{{simulatorRule("com.example.app"), simulatorRule("b")},
                                        {{{"signed.b", "b"}}}};
    FlowSource source{"signed.b", SimulatorProcess{"D1", "com.example.app"}};
    EXPECT_EQ(configuration.rule(source), &configuration.rules[0]);
    EXPECT_EQ(configuration.rules[0].matchRank(source), 8);
    EXPECT_EQ(configuration.rule(simulatorApp("signed.b", "D1")), &configuration.rules[1]);
    EXPECT_EQ(configuration.ruleForSigningIdentifier("com.example.app"), nullptr);
    ThrottleConfiguration mac{{macRule("com.example")}};
    EXPECT_EQ(mac.ruleForSigningIdentifier("com.example.tool"), &mac.rules[0]);
}

TEST(ThrottleConfiguration, HostRuleAndMightMatch) {
    const std::map<std::string, std::string> signedAs{{"signed.app", "com.example.app"}};
    struct Case {
        const char* title;
        std::vector<AppRule> rules;
        FlowSource source;
        bool hasHostRule;
    } hostCases[] = {
        {"only filter, no host yet",
         {withHosts(macRule("a"), Mode::only, {"api.example"})},
         macApp("a"),
         true},
        {"except filter",
         {withHosts(macRule("a"), Mode::except, {"ads.example"})},
         macApp("a"),
         true},
        {"filter of another app",
         {withHosts(macRule("b"), Mode::only, {"api.example"})},
         macApp("a"),
         false},
        {"disabled", {disabled(withHosts(macRule("a"), Mode::only, {"x"}))}, macApp("a"), false},
        {"no patterns", {withHosts(macRule("a"), Mode::only, {})}, macApp("a"), false},
        {"no filter", {macRule("a")}, macApp("a"), false},
        {"other device",
         {withHosts(simulatorRule("*", "D1"), Mode::only, {"x"})},
         simulatorApp("a", "D2"),
         false},
        {"the map is not used",
         {withHosts(simulatorRule("com.example.app"), Mode::only, {"x"})},
         simulatorApp("signed.app", "D1"),
         false},
    };
    for (const auto& c : hostCases) {
        ThrottleConfiguration configuration{c.rules, signedAs};
        EXPECT_EQ(configuration.hasHostRule(c.source), c.hasHostRule) << c.title;
    }
    // The lookup itself declines the host-less flow that the only filter is waiting for.
    ThrottleConfiguration waiting{{withHosts(macRule("a"), Mode::only, {"api.example"})}};
    EXPECT_EQ(waiting.rule(macApp("a")), nullptr);

    struct MightCase {
        const char* title;
        std::vector<AppRule> rules;
        const char* signingIdentifier;
        bool mightMatch;
    } mightCases[] = {
        {"no rules", {}, "a", false},
        {"all apps without a scope", {macRule("*")}, "a", false},
        {"any simulator rule", {simulatorRule("com.other")}, "a", true},
        {"bundle path, even empty", {macRule("com.other", "")}, "a", true},
        {"exact", {macRule("com.example")}, "com.example", true},
        {"dotted prefix", {macRule("com.example")}, "com.example.app", true},
        {"prefix without a dot", {macRule("com.example")}, "com.exampleapp", false},
        {"disabled", {disabled(simulatorRule("*"))}, "a", false},
        {"second rule qualifies", {macRule("*"), macRule("a")}, "a", true},
    };
    for (const auto& c : mightCases) {
        ThrottleConfiguration configuration{c.rules};
        EXPECT_EQ(configuration.mightMatch(c.signingIdentifier), c.mightMatch) << c.title;
    }
}

TEST(AppRule, ChangesTraffic) {
    auto plain = macRule("a");
    plain.profile = ThrottleProfile{ConstantShape{NetworkConditions::unrestricted()}};
    plain.endpointFailures = std::vector<EndpointFailure>{};
    plain.hosts = HostFilter{Mode::only, {"x"}};
    EXPECT_FALSE(plain.changesTraffic());

    std::vector<std::pair<const char*, std::function<void(AppRule&)>>> changes{
        {"download",
         [](AppRule& r) {
             std::get<ConstantShape>(r.profile.shape).conditions.downloadKbps = 1e9;
         }},
        {"both bandwidths",
         [](AppRule& r) {
             auto& c = std::get<ConstantShape>(r.profile.shape).conditions;
             c.downloadKbps = c.uploadKbps = 100000;
         }},
        {"latency",
         [](AppRule& r) { std::get<ConstantShape>(r.profile.shape).conditions.latencyMs = 1; }},
        {"jitter",
         [](AppRule& r) { std::get<ConstantShape>(r.profile.shape).conditions.jitterMs = 1; }},
        {"loss",
         [](AppRule& r) { std::get<ConstantShape>(r.profile.shape).conditions.lossPercent = 0.1; }},
        {"timeline", [](AppRule& r) { r.profile.shape = TimelineShape{}; }},
        {"wave", [](AppRule& r) { r.profile.shape = WaveShape{}; }},
        {"random walk", [](AppRule& r) { r.profile.shape = RandomWalkShape{}; }},
        {"failure", [](AppRule& r) { r.failure = FailureMode(FailureMode::RefuseConnections{0}); }},
        {"endpoint failure",
         [](AppRule& r) {
             r.endpointFailures->push_back(EndpointFailure{
                 ruleID(9), "*/api/*", EndpointFailure::Kind::offline, 0, std::nullopt});
         }},
    };
    for (const auto& [title, change] : changes) {
        AppRule rule = plain;
        change(rule);
        EXPECT_TRUE(rule.changesTraffic()) << title;
        rule.isEnabled = false;
        EXPECT_FALSE(rule.changesTraffic()) << title;
    }
}

namespace {

NetworkConditions conditions(std::optional<double> down, std::optional<double> up, double latency,
                             double jitter = 0, double loss = 0) {
    return NetworkConditions{down, up, latency, jitter, loss};
}

// Rules of every kind, each profile shape, failure mode and filter mode.
ThrottleConfiguration everyKindOfRule() {
    AppRule mac = macRule("com.example.mac", "/Applications/Example.app");
    mac.id = ruleID(1);
    mac.displayName = "Example";
    mac.failure = FailureMode::DropConnections{2.5};
    mac.profile = ThrottleProfile::defaultProfile();

    AppRule device = withHosts(simulatorRule("com.example.app"), Mode::only,
                               {"api.example.com", "*.cdn.example"});
    device.id = ruleID(2);
    device.displayName = "Example iOS";
    device.simulator = SimulatorScope("ab12-cd34", "iPhone 15");
    device.failure = FailureMode::RefuseConnections{50};
    device.endpointFailures = std::vector<EndpointFailure>{
        {ruleID(21), "https://api.example.com/v1/*", EndpointFailure::Kind::status, 503,
         std::nullopt},
        {ruleID(22), "*/login", EndpointFailure::Kind::mock, 0.5,
         MockResponse{201, {{"Content-Type", "application/json"}}, "{\"ok\":true}"}},
    };
    device.profile = ThrottleProfile{TimelineShape{
        {{10, conditions(780, 330, 200), true}, {5, conditions(100, std::nullopt, 50), false}},
        true}};

    AppRule anyApp = withHosts(simulatorRule("*"), Mode::except, {"ads.example"});
    anyApp.id = ruleID(3);
    anyApp.displayName = "All Simulator Apps";
    anyApp.failure = FailureMode::NoResponse{};
    anyApp.isEnabled = false;
    anyApp.profile = ThrottleProfile{RandomWalkShape{conditions(50, 20, 800, 100, 5),
                                                     conditions(std::nullopt, std::nullopt, 20), 2,
                                                     18446744073709551615ULL}};

    AppRule wave = simulatorRule("com.example.waves", "E5F6");
    wave.id = ruleID(4);
    wave.displayName = "Waves";
    wave.failure = FailureMode::Outages{50, 10};
    wave.profile = ThrottleProfile{
        WaveShape{conditions(100, 50, 300), conditions(5000, 1000, 20), 30, WaveForm::triangle}};

    AppRule tool = macRule("com.example.tool");
    tool.id = ruleID(5);
    tool.displayName = "Tool";
    tool.endpointFailures = std::vector<EndpointFailure>{}; // present and empty
    tool.profile = ThrottleProfile{ConstantShape{conditions(std::nullopt, std::nullopt, 0.25)}};

    return ThrottleConfiguration{{mac, device, anyApp, wave, tool},
                                 {{{"ABCDE12345.com.example.app", "com.example.app"}}}};
}

} // namespace

TEST(ThrottleConfiguration, JSONForm) {
    AppRule rule = macRule("com.example.tool");
    rule.profile = ThrottleProfile{ConstantShape{conditions(std::nullopt, 10, 0)}};
    EXPECT_EQ(encodeText(ThrottleConfiguration{{rule}}),
              R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","appIdentifier":)"
              R"("com.example.tool","displayName":"com.example.tool","isEnabled":true,)"
              R"("profile":{"shape":{"constant":{"_0":{"uploadKbps":10,"latencyMs":0,)"
              R"("jitterMs":0,"lossPercent":0}}}}}]})");
    EXPECT_EQ(encodeText(SimulatorScope()), "{}");
    EXPECT_EQ(encodeText(SimulatorScope("ab-12", "iPhone")),
              R"({"deviceUDID":"AB-12","deviceName":"iPhone"})");
    EXPECT_EQ(ThrottleConfiguration::providerConfigurationKey, "configuration");

    auto configuration = everyKindOfRule();
    EXPECT_EQ(decodeText<ThrottleConfiguration>(encodeText(configuration)), configuration);
}

TEST(ThrottleConfiguration, ReadsWhatPythonWrites) {
    // Written by hand in Python with its own number forms, key order, explicit nulls and keys
    // of its own; the text must read as the same value.
    std::string theirs = test_support::runPython(R"PY(import json
def cond(down, up, latency, jitter=0, loss=0):
    return {"lossPercent": float(loss), "jitterMs": float(jitter), "latencyMs": float(latency),
            "downloadKbps": None if down is None else float(down),
            "uploadKbps": None if up is None else float(up)}
def uuid(n): return "00000000-0000-4000-8000-%012d" % n
rules = [
  {"profile": {"shape": {"constant": {"_0": cond(780, 330, 200)}}}, "isEnabled": True,
   "failure": {"dropConnections": {"afterSeconds": 2.5}}, "hosts": None, "simulator": None,
   "bundlePath": "/Applications/Example.app", "displayName": "Example",
   "appIdentifier": "com.example.mac", "id": uuid(1)},
  {"id": uuid(2).lower(), "appIdentifier": "com.example.app", "displayName": "Example iOS",
   "simulator": {"deviceUDID": "AB12-CD34", "deviceName": "iPhone 15"},
   "hosts": {"patterns": ["api.example.com", "*.cdn.example"], "mode": "only"},
   "failure": {"refuseConnections": {"percent": 50.0}},
   "endpointFailures": [
     {"value": 503, "kind": "status", "pattern": "https://api.example.com/v1/*", "id": uuid(21),
      "mock": None},
     {"id": uuid(22), "pattern": "*/login", "kind": "mock", "value": 0.5,
      "mock": {"body": '{"ok":true}', "headers": {"Content-Type": "application/json"},
               "status": 201.0}}],
   "isEnabled": True,
   "profile": {"shape": {"timeline": {"loops": True, "steps": [
     {"ramps": True, "conditions": cond(780, 330, 200), "durationSeconds": 10.0},
     {"durationSeconds": 5, "conditions": cond(100, None, 50), "ramps": False}]}}}},
  {"id": uuid(3), "appIdentifier": "*", "displayName": "All Simulator Apps", "simulator": {},
   "hosts": {"mode": "except", "patterns": ["ads.example"]}, "failure": {"noResponse": {}},
   "isEnabled": False, "note": "not ours",
   "profile": {"shape": {"randomWalk": {"seed": 2**64 - 1, "stepSeconds": 2.0,
     "best": cond(None, None, 20), "worst": cond(50, 20, 800, 100, 5)}}}},
  {"id": uuid(4), "appIdentifier": "com.example.waves", "displayName": "Waves",
   "simulator": {"deviceUDID": "E5F6", "deviceName": None},
   "failure": {"outages": {"offlineSeconds": 10, "onlineSeconds": 5e1}}, "isEnabled": True,
   "profile": {"shape": {"wave": {"form": "triangle", "periodSeconds": 30.0,
     "worst": cond(100, 50, 300), "best": cond(5000, 1000, 20)}}}},
  {"id": uuid(5), "appIdentifier": "com.example.tool", "displayName": "Tool",
   "endpointFailures": [], "isEnabled": True,
   "profile": {"shape": {"constant": {"_0": cond(None, None, 0.25)}}}},
]
print(json.dumps({"simulatorBundleIdentifiers": {"ABCDE12345.com.example.app": "com.example.app"},
                  "rules": rules, "version": 2}, sort_keys=True, indent=2))
)PY");
    EXPECT_NE(theirs.find("780.0"), std::string::npos);
    EXPECT_EQ(decodeText<ThrottleConfiguration>(theirs), everyKindOfRule());

    // And our bytes, re-written by Python, still read back the same.
    std::string rewritten = test_support::runPython(
        "import json\nprint(json.dumps(json.loads(r'''" + encodeText(everyKindOfRule()) +
        "'''), sort_keys=True, indent=1))\n");
    EXPECT_EQ(decodeText<ThrottleConfiguration>(rewritten), everyKindOfRule());
}

TEST(ThrottleConfiguration, OneBadRuleFailsTheWholeConfiguration) {
    const Json good = encode(everyKindOfRule());
    struct Case {
        const char* title;
        std::function<void(Json&)> spoil;
    } cases[] = {
        {"no isEnabled", [](Json& c) { c["rules"][1].erase("isEnabled"); }},
        {"no profile", [](Json& c) { c["rules"][4].erase("profile"); }},
        {"no id", [](Json& c) { c["rules"][0].erase("id"); }},
        {"id not a UUID", [](Json& c) { c["rules"][0]["id"] = "rule-1"; }},
        {"null appIdentifier", [](Json& c) { c["rules"][2]["appIdentifier"] = nullptr; }},
        {"isEnabled as a number", [](Json& c) { c["rules"][3]["isEnabled"] = 1; }},
        {"two failure modes",
         [](Json& c) { c["rules"][0]["failure"]["noResponse"] = Json::object(); }},
        {"unknown host mode", [](Json& c) { c["rules"][1]["hosts"]["mode"] = "never"; }},
        {"unknown endpoint kind",
         [](Json& c) { c["rules"][1]["endpointFailures"][0]["kind"] = "drop"; }},
        {"scope as text", [](Json& c) { c["rules"][3]["simulator"] = "E5F6"; }},
        {"device UDID as a number", [](Json& c) { c["rules"][3]["simulator"]["deviceUDID"] = 5; }},
        {"no rules", [](Json& c) { c.erase("rules"); }},
        {"map with a number", [](Json& c) { c["simulatorBundleIdentifiers"]["x"] = 1; }},
    };
    EXPECT_EQ(decode<ThrottleConfiguration>(good), everyKindOfRule());
    for (const auto& c : cases) {
        Json spoiled = good;
        c.spoil(spoiled);
        EXPECT_THROW(decode<ThrottleConfiguration>(spoiled), DecodingError) << c.title;
    }
}

TEST(ThrottleConfiguration, ScopesAndOptionalFieldsAsRead) {
    auto rule = decodeText<AppRule>(
        R"({"id":"00000000-0000-4000-8000-000000000007","appIdentifier":"*","displayName":"All",)"
        R"("simulator":{},"bundlePath":null,"isEnabled":true,)"
        R"("profile":{"shape":{"constant":{"_0":{"latencyMs":0,"jitterMs":0,"lossPercent":0}}}}})");
    // {} is an any-simulator scope: present, so the rule is a simulator rule.
    EXPECT_EQ(rule.simulator, SimulatorScope());
    EXPECT_EQ(rule.bundlePath, std::nullopt);
    EXPECT_EQ(rule.endpointFailures, std::nullopt);
    EXPECT_TRUE(rule.matchesAnyApp());
    EXPECT_EQ(rule.matchRank(simulatorApp("x", "D1")), 0);

    // The decoder keeps a UDID as written; the initializer upper-cases it.
    EXPECT_EQ(decodeText<SimulatorScope>(R"({"deviceUDID":"ab-12"})").deviceUDID, "ab-12");
    EXPECT_EQ(SimulatorScope("ab-12").deviceUDID, "AB-12");
    EXPECT_EQ(SimulatorScope(std::nullopt, "iPhone").deviceUDID, std::nullopt);
    EXPECT_TRUE(SimulatorScope::hostAppIdentifiers().contains("com.apple.iphonesimulator"));
    EXPECT_TRUE(SimulatorScope::hostAppIdentifiers().contains("com.apple.dt.Devices"));
    EXPECT_EQ(SimulatorScope::hostAppIdentifiers().size(), 2u);

    EXPECT_EQ(decodeText<ThrottleConfiguration>(R"({"rules":[]})"), ThrottleConfiguration{});
}

} // namespace throttle_configuration_tests
