#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "HTTPTestSupport.h"
#include "core/http/ProbeServer.h"
#include "model/Base64.h"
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

// A size a report gives for what its sender cut is named only where it can be one: above the
// part's bound and within what a report can hold. A part the log cuts itself is named with the
// size that arrived, and a bytesSent below the request body that arrived gives way to it.
TEST(ProbeServer, ReportedCutsAreNamedOnlyWhereTheyCanBe) {
    const std::string url20k = "https://api.example.com/" + std::string(20'000 - 24, 'u');
    const std::string body70k = base64Encode(std::string(70'000, 'r'));
    const std::string body1k = base64Encode(std::string(1000, 'r'));
    struct Case {
        const char* name;
        std::string url;
        std::string more;
        std::optional<std::string> note;
        std::int64_t bodySize;
    };
    const std::string api = "https://api.example.com/";
    const Case cases[] = {
        {"a URL of 0 bytes", api, R"("cut":{"url":0})", std::nullopt, 0},
        {"response headers of 1 byte", api, R"("cut":{"responseHeaders":1})", std::nullopt, 0},
        {"a URL at its bound", api, R"("cut":{"url":8192})", std::nullopt, 0},
        {"a URL above its bound", api, R"("cut":{"url":8193})",
         "Cut to fit the log: the URL (8 KB)", 0},
        {"fewer header bytes than more fields than the bound take", api,
         R"("cut":{"requestHeaders":255})", std::nullopt, 0},
        {"more fields than the bound, at their fewest bytes", api,
         R"("cut":{"requestHeaders":256})", "Cut to fit the log: the request headers (256 bytes)",
         0},
        {"an error at what a report holds", api, R"("cut":{"error":4194304})",
         "Cut to fit the log: the error (4.0 MB)", 0},
        {"a URL beyond what a report holds", api, R"("cut":{"url":4194305})", std::nullopt, 0},
        {"a URL of 2^64-1 bytes", api, R"("cut":{"url":18446744073709551615})", std::nullopt, 0},
        {"a response body at its bound", api, R"("cut":{"responseBody":524288})", std::nullopt, 0},
        {"a URL the log cut itself, said to be short", url20k, R"("cut":{"url":100})",
         "Cut to fit the log: the URL (20 KB)", 0},
        {"a URL the log cut itself, said to be long", url20k, R"("cut":{"url":3000000})",
         "Cut to fit the log: the URL (20 KB)", 0},
        {"a body the log cut, said to be 1 byte", api,
         R"("bytesSent":1,"requestBody":")" + body70k + R"(")",
         "Cut to fit the log: the request body (68 KB)", 70'000},
        {"a body the log cut, of a larger request", api,
         R"("bytesSent":3000000,"requestBody":")" + body70k + R"(")",
         "Cut to fit the log: the request body (68 KB)", 3'000'000},
        {"a body within its bound, said to be 1 byte", api,
         R"("bytesSent":1,"requestBody":")" + body1k + R"(")", std::nullopt, 1000},
        {"a request body its sender left out", api,
         R"("bytesSent":70000,"cut":{"requestBody":70000})",
         "Cut to fit the log: the request body (68 KB)", 70'000},
    };
    for (const auto& c : cases) {
        Router r;
        const std::string body =
            R"([{"id":"a","state":"finished","bundleID":"com.example.app","method":"POST",)"
            R"("url":")" +
            c.url + R"(","startedAt":1714564800,)" + c.more + "}]";
        ASSERT_EQ(r.handle("POST", "/events", body).status, 200) << c.name;
        const auto events = r.log.allEvents();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].cutNote, c.note) << c.name;
        const auto har = SortedJson::parse(HARExport::data(events, "Tardigon", "1.0"));
        const auto& entry = har["log"]["entries"][0];
        EXPECT_EQ(entry["request"]["bodySize"], c.bodySize) << c.name;
        EXPECT_EQ(entry.value("comment", ""), c.note.value_or("")) << c.name;
    }
}

namespace {

// Posts a report over loopback, as an app's probe does; the connection its answer comes on.
int postReport(std::uint16_t port, const std::string& body) {
    int fd = connectTo(port);
    sendAll(fd, cat("POST /events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: ",
                    std::to_string(body.size()), "\r\n\r\n", body));
    return fd;
}

std::string reportedEvent(const char* id, const char* app, const std::string& more = "") {
    return cat(R"({"id":")", id, R"(","state":"finished","bundleID":")", app,
               R"(","method":"GET","url":"https://api.example.com/","startedAt":1714564800)", more,
               "}");
}

bool answeredOK(const Received& answer) {
    return answer.ended && answer.bytes.starts_with("HTTP/1.1 200");
}

} // namespace

// Reports are read beside each other: while one app's report is still being read, as a very
// large one long is, another app's report is read and answered within the probe's limit.
TEST(ProbeServer, AReportStillBeingReadKeepsNoOtherAppWaiting) {
    // The first report's reading ends only once the test lets it.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        int handedOver = 0;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    auto release = [hold] {
        std::lock_guard lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    };
    std::shared_ptr<void> releaseAtEnd(nullptr, [release](void*) { release(); });
    SerialQueue main("test.main");
    RequestLog log;
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [hold, main](std::function<void()> work) {
                          std::unique_lock lock(hold->mutex);
                          if (++hold->handedOver == 1) {
                              hold->changed.notify_all();
                              hold->changed.wait_for(lock, std::chrono::seconds(30),
                                                     [&] { return hold->released; });
                          }
                          main.async(std::move(work));
                      },
                      {.port = 0});
    probe.start();
    ASSERT_NE(probe.server(), nullptr);
    const std::uint16_t port = probe.server()->port();

    const int first = postReport(port, cat("[", reportedEvent("first", "com.example.one"), "]"));
    {
        std::unique_lock lock(hold->mutex);
        ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return hold->handedOver == 1; }));
    }
    const int second = postReport(port, cat("[", reportedEvent("second", "com.example.two"), "]"));
    const Received answer = readUntilClosed(second, 5); // the probe's limit
    close(second);
    EXPECT_TRUE(answeredOK(answer))
        << "the other app's report waited for the first: " << answer.bytes;
    release();
    const Received firstAnswer = readUntilClosed(first, 10);
    close(first);
    EXPECT_TRUE(answeredOK(firstAnswer)) << firstAnswer.bytes;
    EXPECT_EQ(main.sync([&] { return log.count(); }), 2u);
}

// One app's report of objects with 100,000 members once took 10 s to read (100 s under the
// sanitizer), and the reports other apps sent meanwhile waited behind it past the probe's 5 s
// limit, which dropped them. Read in time that grows with its size alone, whatever its shape, it
// is answered well within a bound the old reading missed by far, keeps no other app waiting, and
// keeps what it holds.
TEST(ProbeServer, AReportOfManyKeysIsReadInTimeAndKeepsNoOtherAppWaiting) {
    SerialQueue main("test.main");
    RequestLog log;
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [main](std::function<void()> work) { main.async(std::move(work)); },
                      {.port = 0});
    probe.start();
    ASSERT_NE(probe.server(), nullptr);
    const std::uint16_t port = probe.server()->port();
    // Under the list of cuts, under a key no event has, and as request headers.
    std::string members;
    for (int i = 0; i < 100'000; ++i)
        members += cat(i ? "," : "", "\"", std::to_string(i), "\":\"\"");
    const std::string large =
        cat("[",
            reportedEvent("large", "com.example.large",
                          cat(R"(,"cut":{)", members, R"(,"url":9000},"other":{)", members,
                              R"(},"requestHeaders":{)", members, "}")),
            "]");
    ASSERT_LT(large.size(), RequestFramer::largestBufferedRequest);

    const int largeReport = postReport(port, large);
    // Read before the other app's report arrives, as when it is under way already.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int smallReport = postReport(
        port, cat("[", reportedEvent("small", "com.example.small", R"(,"status":200)"), "]"));
    const Received answer = readUntilClosed(smallReport, 5); // the probe's limit
    close(smallReport);
    EXPECT_TRUE(answeredOK(answer)) << "the other app's report was not answered in time";

    // About a second of reading, a few under the sanitizer on busy cores; 300 s before.
    const Received largeAnswer = readUntilClosed(largeReport, 30);
    close(largeReport);
    EXPECT_TRUE(answeredOK(largeAnswer)) << "the report of 3 MB was not read within 30 s";
    const auto events = main.sync([&] { return log.allEvents(); });
    std::map<std::string, RequestEvent> byID;
    for (const auto& e : events)
        byID[e.id] = e;
    ASSERT_TRUE(byID.contains("small"));
    ASSERT_TRUE(byID.contains("large"));
    const RequestEvent& kept = byID["large"];
    ASSERT_TRUE(kept.requestHeaders);
    EXPECT_EQ(kept.requestHeaders->size(), EventBounds::headerFields);
    EXPECT_EQ(kept.requestHeaders->begin()->first, "0");
    EXPECT_EQ(kept.cutNote, "Cut to fit the log: the URL (9 KB) and the request headers (477 KB)");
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
