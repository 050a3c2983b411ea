#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces malloc's accounting; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "core/http/RequestLog.h"
#include "model/Base64.h"
#include "requests/EventBounds.h"

using namespace tardigon;

namespace {

RequestEvent event(std::string id, RequestEvent::State state = RequestEvent::State::started,
                   std::string bundle = "com.example.app",
                   std::optional<std::string> device = std::nullopt, double startedAt = 0) {
    RequestEvent e;
    e.id = std::move(id);
    e.state = state;
    e.bundleID = std::move(bundle);
    e.device = std::move(device);
    e.startedAt = startedAt;
    e.method = "GET";
    e.url = "https://example.com/";
    return e;
}

AppRule simulatorRule(std::string app, std::optional<std::string> udid = std::nullopt) {
    AppRule rule;
    rule.appIdentifier = std::move(app);
    rule.simulator = SimulatorScope(std::move(udid));
    return rule;
}

struct Fixture {
    double now = 1000;
    std::vector<std::string> posted;
    RequestLog log{[this](std::string_view name, const RequestLog&) { posted.emplace_back(name); },
                   [this] { return now; }};
};

std::vector<std::string> ids(const std::vector<RequestEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.id);
    return out;
}

} // namespace

TEST(RequestLog, FinishedReportReplacesStartedInPlaceAndLateStartsAreIgnored) {
    Fixture f;
    using S = RequestEvent::State;
    f.log.record({event("a", S::started, "com.example.app", std::nullopt, 1),
                  event("b", S::started, "com.example.app", std::nullopt, 1)});
    auto finished = event("a", S::finished, "com.example.app", std::nullopt, 1);
    finished.status = 200;
    f.log.record({finished});
    auto all = f.log.allEvents();
    EXPECT_EQ(ids(all), (std::vector<std::string>{"b", "a"})) << "equal start times keep order";
    EXPECT_EQ(all[1], finished);

    f.log.record({event("a", S::started, "com.example.app", std::nullopt, 1)});
    EXPECT_EQ(f.log.allEvents()[1], finished);
    auto again = finished;
    again.status = 201;
    f.log.record({again});
    EXPECT_EQ(f.log.allEvents()[1], again);
    f.log.record({});
    EXPECT_EQ(f.posted, std::vector<std::string>(5, "RequestLogDidChange"));
}

TEST(RequestLog, SharedListsAreNewestFirstAndStayAsTheyWereHandedOut) {
    Fixture f;
    using S = RequestEvent::State;
    f.log.record({event("a", S::started, "com.example.app", std::nullopt, 1),
                  event("b", S::started, "com.other", "dev-a", 3),
                  event("c", S::started, "com.example.app", std::nullopt, 2)});
    const auto before = f.log.sharedEvents();
    EXPECT_EQ(f.log.sharedEvents(), before) << "no change, no new list";
    auto finished = event("a", S::finished, "com.example.app", std::nullopt, 4);
    finished.status = 200;
    f.log.record({finished});
    const auto after = f.log.sharedEvents();

    auto listed = [](const RequestLog::SharedEvents& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e->id + (e->isFinished() ? "!" : ""));
        return out;
    };
    EXPECT_EQ(listed(*before), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(listed(*after), (std::vector<std::string>{"a!", "b", "c"}))
        << "a later start moves the request up";
    EXPECT_EQ((*after)[1], (*before)[0]) << "unchanged events are shared, not copied";
    EXPECT_EQ(f.log.allEvents()[0], finished);
}

TEST(RequestLog, KeepsAThousandEventsAndTwoHundredResponseBodiesPerKey) {
    Fixture f;
    for (int i = 0; i < 1001; ++i) {
        auto e = event(std::to_string(i), RequestEvent::State::finished, "com.example.app",
                       std::nullopt, i);
        e.requestBody = "cmVx";
        e.responseBody = "cmVzcA==";
        f.log.record({e});
    }
    auto all = f.log.allEvents();
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().id, "1000");
    EXPECT_EQ(all.back().id, "1") << "the oldest went";
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].responseBody.has_value(), i < 200) << i;
        EXPECT_TRUE(all[i].requestBody.has_value()) << i;
    }
    // Replacing an existing event removes none.
    auto replaced = all[500];
    replaced.status = 500;
    f.log.record({replaced});
    EXPECT_EQ(f.log.allEvents().size(), 1000u);
}

// The texts are made as events arrive, and a stored event the log changes (a finished report, a
// dropped or trimmed body) gets the text of what it holds now.
TEST(RequestLog, EveryStoredEventHasTheSearchTextOfWhatItHolds) {
    Fixture f;
    using S = RequestEvent::State;
    auto expectOwnTexts = [&](const char* when) {
        const auto events = f.log.sharedEvents();
        const auto texts = f.log.sharedSearchTexts();
        ASSERT_EQ(texts->size(), events->size()) << when;
        for (std::size_t i = 0; i < events->size(); ++i) {
            ASSERT_TRUE((*texts)[i]) << when << " " << i;
            EXPECT_EQ((*texts)[i]->text, search_text::ofRequestWithoutAppName(*(*events)[i]).text)
                << when << " " << (*events)[i]->id;
        }
    };
    auto withBodies = [](std::string id, double startedAt, std::string body) {
        auto e = event(std::move(id), S::finished, "com.example.app", std::nullopt, startedAt);
        e.requestBody = base64Encode(std::string_view("request"));
        e.responseBody = base64Encode(std::string_view(body));
        return e;
    };
    f.log.record({event("a", S::started, "com.example.app", std::nullopt, 1)});
    auto finished = withBodies("a", 1, "Oslo");
    finished.status = 404;
    f.log.record({finished});
    expectOwnTexts("finished");
    EXPECT_NE((*f.log.sharedSearchTexts())[0]->text.find("oslo"), std::string::npos);

    for (int i = 0; i < 200; ++i)
        f.log.record({withBodies(std::to_string(i), 2 + i, "x")});
    expectOwnTexts("after 200 more");
    EXPECT_EQ(f.log.sharedSearchTexts()->back()->text.find("oslo"), std::string::npos)
        << "the dropped response body is no longer found";

    f.log.record({withBodies("big", 300, std::string(4 * 1024 * 1024, 'B'))});
    f.log.record({withBodies("bigger", 301, std::string(4 * 1024 * 1024, 'C'))});
    expectOwnTexts("trimmed to the byte budget");
}

TEST(RequestLog, StoredBodyBytesOfAKeyAreBounded) {
    Fixture f;
    // The largest bodies an event keeps (EventBounds): 85 KiB and 683 KiB of Base64 text.
    const std::string requestBody = base64Encode(std::string(EventBounds::requestBodyBytes, 'r'));
    const std::string responseBody = base64Encode(std::string(EventBounds::responseBodyBytes, 'b'));
    for (int i = 0; i < 12; ++i) {
        auto e = event(std::to_string(i), RequestEvent::State::finished, "com.example.app",
                       std::nullopt, i);
        e.requestBody = requestBody;
        e.responseBody = responseBody;
        f.log.record({e});
    }
    std::size_t total = 0;
    auto all = f.log.allEvents();
    for (const auto& e : all)
        total += (e.requestBody ? e.requestBody->size() : 0) +
                 (e.responseBody ? e.responseBody->size() : 0);
    EXPECT_LE(total, RequestLog::maximumBytesPerKey);
    EXPECT_TRUE(all.front().requestBody && all.front().responseBody) << "the newest keeps both";
    EXPECT_FALSE(all.back().responseBody) << "the oldest lost its response body first";
    EXPECT_EQ(all.size(), 12u);
}

namespace {

// The heap bytes this process holds, as its allocator counts them.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace

TEST(RequestLog, MemoryStaysWithinTheBudgetWhateverTheEventsCarry) {
    Fixture f;
    std::size_t before = heapInUse();
    RequestEvent newest;
    // Two apps, each sending events that are large in one way or another, as a hostile or
    // merely heavy server makes them: response headers, request headers, a URL, bodies.
    for (int i = 0; i < 200; ++i) {
        for (std::string app : {"com.example.one", "com.example.two"}) {
            auto e =
                event(app + std::to_string(i), RequestEvent::State::finished, app, std::nullopt, i);
            e.status = 200;
            e.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/plain"}};
            switch (i % 4) {
            case 0:
                for (int h = 0; h < 25; ++h)
                    (*e.responseHeaders)["X-Padding-" + std::to_string(h)] =
                        std::string(10'000, 'h');
                break;
            case 1:
                e.requestHeaders = RequestEvent::Headers{{"Cookie", std::string(100'000, 'c')}};
                break;
            case 2:
                e.url = "https://example.com/?q=" + std::string(100'000, 'u');
                break;
            case 3:
                e.requestBody = base64Encode(std::string(60'000, 'r'));
                e.responseBody = base64Encode(std::string(200'000, 'b'));
                break;
            }
            if (app == "com.example.one")
                newest = e;
            f.log.record({e});
        }
    }
    std::size_t held = heapInUse() - before;
    EXPECT_LE(held, 2 * RequestLog::maximumBytesPerKey + 1024 * 1024)
        << held / 1024 << " KiB held for two apps";
    auto one = f.log.events(simulatorRule("com.example.one"));
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one.front(), newest) << "the newest event stays whole";
    EXPECT_GT(one.size(), 20u) << "older events stay, slimmed, rather than go whole";
}

namespace {

RequestEvent withLargeResponseHeaders(std::string id, double startedAt, int fields) {
    auto e = event(std::move(id), RequestEvent::State::finished, "com.example.app", std::nullopt,
                   startedAt);
    e.status = 200;
    e.responseHeaders.emplace();
    for (int h = 0; h < fields; ++h)
        (*e.responseHeaders)["X-Padding-" + std::to_string(h)] = std::string(1000, 'h');
    return e;
}

} // namespace

// Header values are held twice, in the fields and in the search text: an app that sends only
// large headers keeps what it holds of them within its budget.
TEST(RequestLog, EventsCarryingOnlyLargeHeadersStayWithinTheBudget) {
    Fixture f;
    RequestEvent newest;
    for (int i = 0; i < 400; ++i) {
        newest = withLargeResponseHeaders(std::to_string(i), i, 30); // within EventBounds
        f.log.record({newest});
    }
    const auto all = f.log.allEvents();
    std::size_t held = 0;
    for (const auto& e : all) {
        for (const auto& [name, value] : *e.responseHeaders)
            held += name.size() + value.size();
        held += search_text::ofRequestWithoutAppName(e).text.size();
    }
    EXPECT_LE(held, RequestLog::maximumBytesPerKey) << held / 1024 << " KiB of header text";
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), newest) << "the newest event stays whole";
}

// Over the budget an old event gives up its body first; its headers stay whole when that was
// enough.
TEST(RequestLog, OverTheBudgetBodiesGoBeforeHeaders) {
    Fixture f;
    // The largest body an event keeps (EventBounds): 1.2 MB with its search text.
    const std::string body = base64Encode(std::string(EventBounds::responseBodyBytes, 'b'));
    auto old = withLargeResponseHeaders("old", 1, 8); // twice the headers kept when trimmed
    old.responseBody = body;
    f.log.record({old});
    std::vector<RequestEvent> next;
    for (int i = 0; i < 6; ++i) {
        next.push_back(event("next" + std::to_string(i), RequestEvent::State::finished,
                             "com.example.app", std::nullopt, 2 + i));
        next.back().responseBody = body;
    }
    f.log.record(next); // the seven are over the budget; without the old body they are not
    const auto all = f.log.allEvents();
    ASSERT_EQ(all.size(), 7u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(all[i], next[5 - i]);
    EXPECT_FALSE(all[6].responseBody) << "the older body went";
    EXPECT_EQ(all[6].responseHeaders, old.responseHeaders) << "and that was enough";
}

TEST(RequestLog, LeastRecentlySeenKeyIsForgottenBeyondTheKeyLimit) {
    Fixture f;
    for (std::size_t i = 0; i < RequestLog::maximumKeys; ++i) {
        f.now += 1;
        std::string app = "app.";
        app += std::to_string(i);
        f.log.record({event("r", RequestEvent::State::started, app)});
    }
    f.now += 1;
    f.log.markSeen({"app.0", ""}); // seen again: now app.1 is the oldest
    f.now += 1;
    f.log.record({event("r", RequestEvent::State::started, "app.new")});
    EXPECT_TRUE(f.log.isReporting("app.0", ""));
    EXPECT_FALSE(f.log.isReporting("app.1", ""));
    EXPECT_TRUE(f.log.events(simulatorRule("app.1")).empty());
    EXPECT_EQ(f.log.events(simulatorRule("app.0")).size(), 1u);
    EXPECT_EQ(f.log.allEvents().size(), RequestLog::maximumKeys);
}

TEST(RequestLog, WhichKeysARuleCovers) {
    struct Case {
        RequestLog::Key key;
        AppRule rule;
        bool covered;
    };
    AppRule macRule;
    macRule.appIdentifier = "*";
    const Case cases[] = {
        {{"com.example", ""}, simulatorRule("com.example"), true},
        {{"com.example.widget", "ABC"}, simulatorRule("com.example"), true},
        {{"com.examples", ""}, simulatorRule("com.example"), false},
        {{"anything", "X"}, simulatorRule("*"), true},
        {{"com.example", "ABC-1"}, simulatorRule("com.example", "abc-1"), true},
        {{"com.example", "ABC-2"}, simulatorRule("com.example", "ABC-1"), false},
        {{"com.example", ""}, simulatorRule("com.example", "ABC-1"), false},
        {{"com.example", "ABC-1"}, macRule, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RequestLog::covers(c.key, c.rule), c.covered)
            << c.key.bundleID << " / " << c.key.device << " by " << c.rule.appIdentifier;
    EXPECT_EQ(RequestLog::key("b", "ab-cd"), (RequestLog::Key{"b", "AB-CD"}));
    EXPECT_EQ(RequestLog::key("b", std::nullopt), (RequestLog::Key{"b", ""}));
}

TEST(RequestLog, EventsOfARuleAreNewestFirstAndClearingKeepsReporting) {
    Fixture f;
    using S = RequestEvent::State;
    f.log.record({event("1", S::started, "com.example", "dev-a", 5),
                  event("2", S::started, "com.example", std::nullopt, 7),
                  event("3", S::started, "com.other", "dev-a", 6)});
    EXPECT_EQ(ids(f.log.events(simulatorRule("com.example"))),
              (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(ids(f.log.events(simulatorRule("com.example", "DEV-A"))),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(ids(f.log.allEvents()), (std::vector<std::string>{"2", "3", "1"}));
    EXPECT_TRUE(f.log.isReporting("com.example", "DEV-A"));
    AppRule mac;
    mac.appIdentifier = "com.example";
    EXPECT_TRUE(f.log.events(mac).empty());
    EXPECT_FALSE(f.log.isReporting(mac));

    f.log.clear(simulatorRule("com.example"));
    EXPECT_TRUE(f.log.events(simulatorRule("com.example")).empty());
    EXPECT_EQ(ids(f.log.allEvents()), (std::vector<std::string>{"3"}));
    EXPECT_TRUE(f.log.isReporting(simulatorRule("com.example")));
    EXPECT_EQ(f.posted.back(), "RequestLogDidChange");
}

// The main window reads a rule's events without copying one, and knows from the listing's
// revision whether anything changed since it last read.
TEST(RequestLog, SharedEventsOfARuleAndTheListingRevision) {
    Fixture f;
    using S = RequestEvent::State;
    f.log.record({event("1", S::started, "com.example", "dev-a", 5),
                  event("2", S::started, "com.example", std::nullopt, 7),
                  event("3", S::started, "com.other", "dev-a", 6)});
    const auto listing = f.log.listing();
    EXPECT_EQ(f.log.listing(), listing) << "no change, the same listing";
    for (const auto& rule : {simulatorRule("com.example"), simulatorRule("com.example", "DEV-A"),
                             simulatorRule("*"), simulatorRule("com.none")}) {
        const auto shared = f.log.sharedEvents(rule);
        std::vector<std::string> sharedIDs;
        for (const auto& e : *shared) {
            sharedIDs.push_back(e->id);
            EXPECT_NE(std::find(listing->events.begin(), listing->events.end(), e),
                      listing->events.end())
                << "shared with the log, not a copy";
        }
        EXPECT_EQ(sharedIDs, ids(f.log.events(rule))) << rule.appIdentifier;
    }
    EXPECT_EQ(f.log.sharedEvents(simulatorRule("*")).get(), &listing->events);
    AppRule mac;
    mac.appIdentifier = "*";
    EXPECT_TRUE(f.log.sharedEvents(mac)->empty());

    std::uint64_t revision = listing->revision;
    for (const auto& change : std::vector<std::function<void()>>{
             [&] { f.log.record({event("4", S::started, "com.example", std::nullopt, 8)}); },
             [&] { f.log.record({event("4", S::finished, "com.example", std::nullopt, 8)}); },
             [&] { f.log.clear(simulatorRule("com.other")); }}) {
        change();
        EXPECT_GT(f.log.listing()->revision, revision);
        revision = f.log.listing()->revision;
    }
}

// A reader that keeps the listing of a revision and applies the changes since then has the log's
// listing after every kind of change, each unchanged event the same object: new events, a finish
// with another start time, a late start, the body cut at position 201, the cap of 1,000, the byte
// budget, a forgotten app and clearing. The log remembers a bounded number of changes.
TEST(RequestLog, ChangesSinceARevisionTurnAnOldListingIntoTheCurrentOne) {
    Fixture f;
    using S = RequestEvent::State;
    using Held = std::pair<RequestLog::SharedEvent, RequestLog::SharedSearchText>;
    std::map<RequestLog::Position, Held, RequestLog::NewestFirst> reader;
    std::uint64_t revision = f.log.revision();
    auto follow = [&](const std::string& step) {
        const auto changes = f.log.changesSince(revision);
        ASSERT_TRUE(changes) << step;
        for (std::size_t i = 1; i < changes->size(); ++i)
            EXPECT_TRUE(
                RequestLog::NewestFirst()((*changes)[i - 1].position, (*changes)[i].position))
                << step << ": newest first, each position once";
        for (const auto& change : *changes) {
            reader.erase(change.position);
            if (change.request)
                reader.emplace(change.position, Held{change.request, change.searchText});
        }
        revision = f.log.revision();
        const auto listing = f.log.listing();
        EXPECT_EQ(listing->revision, revision) << step;
        ASSERT_EQ(reader.size(), listing->events.size()) << step;
        std::size_t i = 0;
        for (const auto& [position, held] : reader) {
            EXPECT_TRUE(position == listing->positions[i]) << step << ", row " << i;
            EXPECT_EQ(held.first, listing->events[i]) << step << ", row " << i;
            EXPECT_EQ(held.second, listing->searchTexts[i]) << step << ", row " << i;
            ++i;
        }
    };
    auto many = [](const std::string& app, int from, int to) {
        std::vector<RequestEvent> events;
        for (int n = from; n < to; ++n) {
            auto e = event(app + std::to_string(n), S::finished, app, "dev-a", n);
            e.responseBody = base64Encode(std::string(64, 'x'));
            events.push_back(std::move(e));
        }
        return events;
    };
    f.log.record(many("com.a", 0, 150));
    follow("new events");
    f.log.record(many("com.b", 0, 120));
    follow("a second app");
    f.log.record(many("com.a", 150, 260));
    follow("bodies cut past 200");
    f.log.record({event("p", S::started, "com.b", "dev-a", 5.5)});
    follow("a request starts");
    const std::uint64_t beforeLateStart = f.log.revision();
    f.log.record({event("p", S::finished, "com.b", "dev-a", 5.5)});
    f.log.record({event("p", S::started, "com.b", "dev-a", 5.5)});
    f.log.record({});
    EXPECT_GT(f.log.revision(), beforeLateStart);
    follow("it finishes; a late start and an empty report change nothing");
    EXPECT_EQ(f.log.changesSince(f.log.revision())->size(), 0u);
    f.log.record({event("p", S::finished, "com.b", "dev-a", 300)});
    follow("reported again with another start");
    f.log.record(many("com.a", 260, 1010));
    follow("past 1,000 events");
    auto large = event("large", S::finished, "com.b", "dev-a", 2000);
    large.responseBody = std::string(RequestLog::maximumBytesPerKey, 'x');
    f.log.record({large});
    follow("over the byte budget");
    f.now += 1;
    f.log.markSeen({"com.b", "DEV-A"});
    for (std::size_t app = 1; app < RequestLog::maximumKeys; ++app)
        f.log.markSeen({"com.seen" + std::to_string(app), ""});
    ASSERT_EQ(f.log.events(simulatorRule("com.a")).size(), 0u);
    ASSERT_GT(f.log.events(simulatorRule("com.b")).size(), 0u);
    follow("the least recently seen app forgotten");
    f.log.clear(simulatorRule("*"));
    follow("cleared");

    EXPECT_FALSE(f.log.changesSince(f.log.revision() + 1)) << "not a revision of this log";
    const std::uint64_t old = f.log.revision();
    for (int batch = 0; f.log.revision() - old <= RequestLog::changesKept; ++batch)
        f.log.record(many("com.c", batch * 1000, batch * 1000 + 1000));
    EXPECT_FALSE(f.log.changesSince(old)) << "forgotten: the reader reads the listing anew";
    EXPECT_TRUE(f.log.changesSince(f.log.revision() - RequestLog::changesKept));
}

TEST(RequestLog, ReportingLastsLessThanTenSecondsOnTheSteadyClock) {
    Fixture f;
    f.log.markSeen({"com.example", ""});
    auto rule = simulatorRule("com.example");
    f.now += 9.9;
    EXPECT_TRUE(f.log.isReporting(rule));
    EXPECT_TRUE(f.log.isReporting("com.example", ""));
    f.now += 0.1;
    EXPECT_FALSE(f.log.isReporting(rule));
    EXPECT_FALSE(f.log.isReporting("com.example", ""));
    EXPECT_FALSE(f.log.isReporting(simulatorRule("com.other")));
}

TEST(RequestLog, ForegroundPerDevice) {
    Fixture f;
    using App = RequestLog::ForegroundApp;
    f.log.setForeground("com.a", "dev-x", "L1", true);
    f.log.setForeground("com.b", "dev-y", std::nullopt, true);
    EXPECT_EQ(f.log.foregroundApp(), (App{"com.b", "DEV-Y", ""}));
    EXPECT_EQ(f.log.foregroundByDevice().size(), 2u);

    // A background report of an app that is not the foreground app of its device changes nothing.
    f.log.setForeground("com.b", "dev-x", std::nullopt, false);
    EXPECT_EQ(f.log.foregroundByDevice().at("DEV-X"), (App{"com.a", "DEV-X", "L1"}));
    EXPECT_EQ(f.log.foregroundApp(), (App{"com.b", "DEV-Y", ""}));

    // The foreground app going away hands over to another device's app.
    f.log.setForeground("com.b", "DEV-Y", std::nullopt, false);
    EXPECT_EQ(f.log.foregroundApp(), (App{"com.a", "DEV-X", "L1"}));
    f.log.setForeground("com.a", "dev-x", std::nullopt, false);
    EXPECT_FALSE(f.log.foregroundApp());
    EXPECT_TRUE(f.log.foregroundByDevice().empty());
    EXPECT_EQ(f.posted, std::vector<std::string>(5, "RequestLogForegroundDidChange"));
}
