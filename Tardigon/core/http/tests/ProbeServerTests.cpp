#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "HTTPTestSupport.h"
#include "core/http/ProbeServer.h"
#include "platform/Logger.h"
#include "platform/SerialQueue.h"
#include "requests/HARExport.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

EndpointFailure failure(std::string pattern) {
    EndpointFailure f;
    f.id = UUID::random();
    f.pattern = std::move(pattern);
    f.kind = EndpointFailure::Kind::status;
    f.value = 503;
    return f;
}

AppRule rule(std::string app, std::optional<std::string> udid = std::nullopt,
             std::vector<std::string> patterns = {}) {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = std::move(app);
    r.simulator = SimulatorScope(std::move(udid));
    if (!patterns.empty())
        r.endpointFailures = std::vector<EndpointFailure>();
    for (auto& p : patterns)
        r.endpointFailures->push_back(failure(std::move(p)));
    return r;
}

std::vector<std::string> patterns(const std::vector<EndpointFailure>& failures) {
    std::vector<std::string> out;
    for (const auto& f : failures)
        out.push_back(f.pattern);
    return out;
}

// The router on the test thread, which plays the main thread.
struct Router {
    ThrottleConfiguration configuration;
    std::vector<std::string> posted;
    double now = 100;
    RequestLog log{[this](std::string_view name, const RequestLog&) { posted.emplace_back(name); },
                   [this] { return now; }};
    ProbeServer probe{[this] { return configuration; }, log,
                      [](std::function<void()> work) { work(); }};

    LocalHTTPServer::Response handle(std::string method, std::string target,
                                     std::string body = {}) {
        return probe.handle({std::move(method), std::move(target), {}, std::move(body)});
    }
};

} // namespace

TEST(ProbeServer, Routes) {
    Router r;
    EXPECT_EQ(r.handle("POST", "/events", "[]"), (LocalHTTPServer::Response{200, Json::object()}));
    EXPECT_EQ(r.posted, std::vector<std::string>{"RequestLogDidChange"});

    const Json eventsError = {{"error", "Expected an array of request events."}};
    EXPECT_EQ(r.handle("POST", "/events", R"({"id":"x"})"),
              (LocalHTTPServer::Response{400, eventsError}));
    EXPECT_EQ(r.handle("POST", "/events", "[{\"id\":1}]").status, 400);
    EXPECT_EQ(r.handle("POST", "/events", "\xff").status, 400);
    EXPECT_EQ(r.posted.size(), 1u) << "nothing recorded";

    for (auto [method, target] : std::initializer_list<std::pair<const char*, const char*>>{
             {"GET", "/events"}, {"POST", "/config"}, {"post", "/events"}, {"GET", "/other"}})
        EXPECT_EQ(r.handle(method, target), (LocalHTTPServer::Response{404, Json::object()}))
            << method << " " << target;
    EXPECT_EQ(r.handle("GET", "/con fig").status, 400) << "not a URL";
    EXPECT_EQ(r.handle("POST", "/events?x=1", "[]").status, 200) << "a query does not disturb";
}

// A start time no HAR file can hold refuses that event alone, with its reason; the others are
// kept, and the log still exports.
TEST(ProbeServer, EventsWithStartTimesHARCannotHoldAreRefusedOneByOne) {
    Router r;
    auto event = [](const char* id, const char* startedAt) {
        return std::string(R"({"id":")") + id +
               R"(","state":"finished","bundleID":"com.example.app","method":"GET",)"
               R"("url":"https://api.example.com/","startedAt":)" +
               startedAt + "}";
    };
    const std::string body = "[" + event("far", "1e300") + "," + event("ok", "1714564800.5") + "," +
                             event("before", "-62167219200.001") + "," +
                             event("last", "253402300799.999") + "]";
    auto response = r.handle("POST", "/events", body);
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(response.json["rejected"].size(), 2u) << response.json.dump();
    EXPECT_EQ(response.json["rejected"][0]["id"], "far");
    EXPECT_EQ(response.json["rejected"][0]["error"],
              "The start time 1e+300 is not a date: it must fall in the years 0000 to 9999.");
    EXPECT_EQ(response.json["rejected"][1]["id"], "before");
    std::vector<std::string> kept;
    for (const auto& e : r.log.allEvents())
        kept.push_back(e.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"last", "ok"}));
    EXPECT_NO_THROW(HARExport::data(r.log.allEvents(), "Tardigon", "1.0"));
}

// So is a duration whose milliseconds, as HAR writes them, are no finite number (1e308 s alone
// once failed every export of its app), or that lies below zero, which no clock gives.
TEST(ProbeServer, EventsWithDurationsHARCannotHoldAreRefusedOneByOne) {
    Router r;
    auto event = [](const char* id, const char* duration) {
        return std::string(R"({"id":")") + id +
               R"(","state":"finished","bundleID":"com.example.app","method":"GET",)"
               R"("url":"https://api.example.com/","startedAt":1714564800,"duration":)" +
               duration + "}";
    };
    const std::string body = "[" + event("ok", "0.25") + "," + event("huge", "1e308") + "," +
                             event("large", "1e306") + "," + event("negative", "-1e308") + "," +
                             event("long", "1e305") + "," + event("below zero", "-5") + "," +
                             event("zero", "0") + "]";
    auto response = r.handle("POST", "/events", body);
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(response.json["rejected"].size(), 4u) << response.json.dump();
    EXPECT_EQ(response.json["rejected"][0],
              (Json{{"id", "huge"},
                    {"error", "The duration 1e+308 s is not a time: in milliseconds it is no "
                              "finite number."}}));
    EXPECT_EQ(response.json["rejected"][1]["id"], "large");
    EXPECT_EQ(response.json["rejected"][2]["id"], "negative");
    EXPECT_EQ(response.json["rejected"][3],
              (Json{{"id", "below zero"},
                    {"error", "The duration -5 s is not a time: it must not be below zero."}}));
    std::set<std::string> kept;
    for (const auto& e : r.log.allEvents())
        kept.insert(e.id);
    EXPECT_EQ(kept, (std::set<std::string>{"long", "ok", "zero"}));
    const auto shared = r.log.sharedEvents();
    const auto har = SortedJson::parse(HARExport::data(*shared, "Tardigon", "1.0"));
    EXPECT_EQ(har["log"]["entries"].size(), 3u);
    EXPECT_FALSE(har["log"].contains("comment"));
}

// What the probe cut before it sent an event is named in the event's note with the size it had,
// beside what the log cut itself; a list of cuts the log cannot read only adds nothing.
TEST(ProbeServer, WhatTheSenderCutIsNamedWithWhatTheLogCut) {
    Router r;
    auto event = [](const char* id, const std::string& more) {
        return std::string(R"({"id":")") + id +
               R"(","state":"finished","bundleID":"com.example.app","method":"GET",)"
               R"("url":"https://api.example.com/","startedAt":1714564800)" +
               more + "}";
    };
    const std::string longError = R"(,"error":")" + std::string(2000, 'e') + R"(")";
    const std::string body =
        "[" + event("cut", R"(,"cut":{"responseHeaders":276480,"url":-1,"other":5})") + "," +
        event("both", R"(,"cut":{"requestHeaders":40000})" + longError) + "," +
        event("unreadable", R"(,"cut":"everything")") + "," + event("whole", "") + "]";
    ASSERT_EQ(r.handle("POST", "/events", body).status, 200);
    std::map<std::string, std::optional<std::string>> notes;
    for (const auto& e : r.log.allEvents())
        notes[e.id] = e.cutNote;
    EXPECT_EQ(notes, (std::map<std::string, std::optional<std::string>>{
                         {"cut", "Cut to fit the log: the response headers (270 KB)"},
                         {"both", "Cut to fit the log: the error (2 KB) and the request headers "
                                  "(39 KB)"},
                         {"unreadable", std::nullopt},
                         {"whole", std::nullopt}}));
}

TEST(ProbeServer, Foreground) {
    Router r;
    EXPECT_EQ(r.handle("POST", "/foreground",
                       R"({"bundleID":"com.a","device":"dev-1","launch":"L","foreground":true})")
                  .status,
              200);
    EXPECT_EQ(r.log.foregroundApp(), (RequestLog::ForegroundApp{"com.a", "DEV-1", "L"}));
    // "true" as text is not a Boolean: a background report.
    EXPECT_EQ(r.handle("POST", "/foreground",
                       R"({"bundleID":"com.a","device":"DEV-1","foreground":"true"})")
                  .status,
              200);
    EXPECT_FALSE(r.log.foregroundApp());
    for (const char* body : {"[]", "{}", R"({"bundleID":5})", "not json"})
        EXPECT_EQ(r.handle("POST", "/foreground", body),
                  (LocalHTTPServer::Response{400, Json::object()}))
            << body;
    EXPECT_EQ(r.posted.size(), 2u);
}

TEST(ProbeServer, ConfigMarksTheAppSeenAndReadsPlusAsPlus) {
    Router r;
    auto bare = r.handle("GET", "/config");
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.json, (Json{{"failures", Json::array()}, {"offline", false}}));
    EXPECT_TRUE(r.log.isReporting("", ""));

    r.configuration.rules = {rule("com.a+b", "ABC-1", {"api.example.com/plus"})};
    auto config = r.handle("GET", "/config?bundle=com.a+b&device=abc-1&bundle=other");
    EXPECT_EQ(config.status, 200);
    ASSERT_EQ(config.json["failures"].size(), 1u);
    EXPECT_EQ(config.json["failures"][0]["pattern"], "api.example.com/plus");
    EXPECT_TRUE(r.log.isReporting("com.a+b", "ABC-1"));
    EXPECT_FALSE(r.log.isReporting("com.a b", "ABC-1"));
    EXPECT_TRUE(r.handle("GET", "/config?bundle=com.a%2Bb&device=ABC-1").json["failures"].size() ==
                1);
}

TEST(ProbeServer, FailuresOrderAndSelection) {
    Router r;
    auto disabled = rule("com.app", std::nullopt, {"disabled"});
    disabled.isEnabled = false;
    auto mac = rule("com.app", std::nullopt, {"mac"});
    mac.simulator.reset();
    auto hostLimited = rule("com.app", std::nullopt, {"host-limited"});
    hostLimited.hosts = HostFilter{HostFilter::Mode::only, {"other.example.com"}};
    r.configuration.rules = {rule("*", std::nullopt, {"any-app"}),
                             rule("*", "DEV", {"any-app-device"}),
                             hostLimited,
                             rule("com.app", "DEV", {"app-device"}),
                             rule("com.app", "OTHER", {"other-device"}),
                             rule("com.other", std::nullopt, {"other-app"}),
                             disabled,
                             mac};
    EXPECT_EQ(
        patterns(r.probe.failures("com.app", "dev")),
        (std::vector<std::string>{"app-device", "host-limited", "any-app-device", "any-app"}));
    EXPECT_EQ(patterns(r.probe.failures("com.app", std::nullopt)),
              (std::vector<std::string>{"host-limited", "any-app"}));
}

TEST(ProbeServer, Offline) {
    auto airplane = [](std::vector<std::string> hosts) {
        auto r = rule("com.app");
        r.failure = FailureMode::airplane();
        if (!hosts.empty())
            r.hosts = HostFilter{HostFilter::Mode::only, hosts};
        return r;
    };
    auto partly = rule("com.app");
    partly.failure = FailureMode::RefuseConnections{99.5};
    auto noResponse = rule("com.app");
    noResponse.failure = FailureMode::NoResponse{};
    auto macAirplane = airplane({});
    macAirplane.simulator.reset();
    struct Case {
        AppRule rule;
        bool offline;
    };
    const Case cases[] = {{airplane({}), true}, {airplane({"api.example.com"}), false},
                          {partly, false},      {noResponse, false},
                          {macAirplane, false}, {rule("com.app"), false}};
    for (const auto& c : cases) {
        Router r;
        r.configuration.rules = {c.rule};
        EXPECT_EQ(r.probe.isOffline("com.app", "dev"), c.offline);
        EXPECT_EQ(r.handle("GET", "/config?bundle=com.app").json["offline"], c.offline);
    }
}

TEST(ProbeServer, ServesProbeReportsOverHTTP) {
    SerialQueue main("test.main");
    ThrottleConfiguration configuration;
    configuration.rules = {rule("com.example.app", std::nullopt, {"api.example.com/v1/*"})};
    RequestLog log;
    ProbeServer probe([&] { return configuration; }, log,
                      [main](std::function<void()> work) { main.async(std::move(work)); },
                      {.port = 0});
    probe.start();
    ASSERT_NE(probe.server(), nullptr);
    std::string port = std::to_string(probe.server()->port());

    std::string script = R"(
import http.client, json, sys
events = [{"id": "r1", "state": "finished", "bundleID": "com.example.app", "device": "ab-12",
           "method": "GET", "url": "https://api.example.com/v1/items", "startedAt": 12.5,
           "status": 200}]
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("POST", "/events", body=json.dumps(events), headers={"Content-Type": "application/json"})
r = c.getresponse()
print(r.status, r.read().decode().strip())
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("POST", "/events", body=json.dumps({"id": "r2"}))
r = c.getresponse()
print(r.status, json.loads(r.read())["error"])
)";
    auto posted = run("python3 -c '" + script + "' " + port);
    EXPECT_EQ(posted.output, "200 {}\n400 Expected an array of request events.\n");
    auto events = main.sync([&] { return log.allEvents(); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].device, "ab-12");
    EXPECT_TRUE(main.sync([&] { return log.isReporting("com.example.app", "AB-12"); }));

    auto config = run("curl -s 'http://127.0.0.1:" + port + "/config?bundle=com.example.app'");
    auto json = Json::parse(config.output);
    ASSERT_EQ(json["failures"].size(), 1u) << config.output;
    EXPECT_EQ(json["failures"][0]["pattern"], "api.example.com/v1/*");
    EXPECT_EQ(json["offline"], false);
    auto missing = run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/nope");
    EXPECT_EQ(missing.output, "404");
}

// Two rules cover an app, each below the limit alone and above it together: the reply the probe
// gets stays within what it reads, keeping every failure that is no mock and the offline switch,
// and leaving out the last mocks.
TEST(ProbeServer, ConfigurationStaysWithinWhatTheProbeReads) {
    SerialQueue main("test.main");
    ThrottleConfiguration configuration;
    for (const char* app : {"com.example.app", "*"}) {
        AppRule r = rule(app, std::nullopt, {std::string(app) + "/status"});
        for (int i = 0; i < 7; ++i) {
            EndpointFailure mock = failure(std::string(app) + "/mock" + std::to_string(i));
            mock.kind = EndpointFailure::Kind::mock;
            mock.mock = MockResponse{200, {}, std::string(120 * 1024, 'x')};
            r.endpointFailures->push_back(mock);
        }
        EXPECT_EQ(endpointListProblem(*r.endpointFailures), "");
        configuration.rules.push_back(r);
    }
    configuration.rules[0].failure = FailureMode::airplane();
    RequestLog log;
    ProbeServer probe([&] { return configuration; }, log,
                      [main](std::function<void()> work) { main.async(std::move(work)); },
                      {.port = 0});
    probe.start();
    ASSERT_NE(probe.server(), nullptr);
    std::string port = std::to_string(probe.server()->port());
    auto config = run("curl -s 'http://127.0.0.1:" + port + "/config?bundle=com.example.app'");
    EXPECT_LE(config.output.size(), probeConfigurationLimit);
    auto json = Json::parse(config.output, nullptr, false);
    ASSERT_TRUE(json.is_object()) << config.output.size();
    EXPECT_EQ(json["offline"], true);
    std::vector<std::string> served;
    for (const auto& f : json["failures"])
        served.push_back(f["pattern"]);
    EXPECT_EQ(served.front(), "com.example.app/status");
    EXPECT_NE(std::find(served.begin(), served.end(), "*/status"), served.end());
    EXPECT_EQ(std::count_if(served.begin(), served.end(),
                            [](const std::string& p) { return p.find("/mock") != p.npos; }),
              8);
    EXPECT_EQ(served.back(), "*/mock0");
}

TEST(ProbeServer, APortInUseIsLoggedAndLeavesNoServer) {
    LocalHTTPServer taken(0, "test.taken",
                          [](LocalHTTPServer::Request, LocalHTTPServer::Respond) {});
    taken.start();
    RequestLog log;
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [](std::function<void()> work) { work(); }, {.port = taken.port()});
    ScopedLogCapture capture;
    probe.start();
    EXPECT_EQ(probe.server(), nullptr);
    EXPECT_EQ(capture.sink().messages(LogLevel::error),
              std::vector<std::string>{
                  "Couldn't start the request monitoring server: Address already in use"});
}
