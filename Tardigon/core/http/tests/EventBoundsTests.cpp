#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/RequestLog.h"
#include "model/Base64.h"
#include "probe/core/ProbeEvent.h"
#include "requests/EventBounds.h"
#include "requests/HARExport.h"

using namespace tardigon;

namespace {

RequestEvent event(std::string id, double startedAt, std::string url) {
    RequestEvent e;
    e.id = std::move(id);
    e.state = RequestEvent::State::finished;
    e.bundleID = "com.example.app";
    e.device = "DEV-1";
    e.method = "GET";
    e.url = std::move(url);
    e.status = 200;
    e.startedAt = startedAt;
    e.duration = 0.1;
    return e;
}

std::size_t footprint(const RequestEvent& event) {
    auto prepared = RequestLog::prepare(event);
    return RequestLog::footprint(*prepared.event, *prepared.searchText);
}

} // namespace

// The log's bounds on bodies are the probe's own: nothing the probe sends is cut again.
TEST(EventBounds, BodiesAgreeWithWhatTheProbeSends) {
    static_assert(EventBounds::responseBodyBytes == responseCaptureLimit);
    static_assert(EventBounds::requestBodyBytes == requestBodyLimit);
    auto e = event("a", 1, "https://api.example.com/");
    e.requestBody = base64Encode(std::string(requestBodyLimit, 'r'));
    e.bytesSent = requestBodyLimit;
    e.responseBody = base64Encode(std::string(responseCaptureLimit, 'b'));
    e.responseBodyTruncated = true;
    e.url = "https://api.example.com/" + std::string(EventBounds::urlBytes - 24, 'u');
    e.requestHeaders =
        RequestEvent::Headers{{"Cookie", std::string(EventBounds::headerBytes - 6, 'c')}};
    const RequestEvent sent = e;
    EventBounds::apply(e);
    EXPECT_EQ(e, sent) << "within every bound: kept as it is";
}

TEST(EventBounds, EachTextIsCutAndTheCutSaid) {
    auto e = event("a", 1, "https://api.example.com/?q=" + std::string(3 * 1024 * 1024, 'u'));
    e.error = std::string(12 * 1024, 'e');
    e.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/plain"}};
    for (int i = 0; i < 34; ++i)
        (*e.responseHeaders)["X-Padding-" + std::to_string(100 + i)] = std::string(8000, 'h');
    e.requestHeaders = RequestEvent::Headers{};
    for (int i = 0; i < 1000; ++i)
        (*e.requestHeaders)["X-" + std::to_string(1000 + i)] = "1";
    // A body of more than the probe sends: the request body goes, its length kept; the response
    // body keeps its start, in whole Base64 groups, marked as cut off.
    e.requestBody = base64Encode(std::string(100'000, 'r'));
    e.responseBody = base64Encode(std::string(1'000'000, 'b'));
    EventBounds::apply(e);

    EXPECT_EQ(e.url.size(), EventBounds::urlBytes);
    EXPECT_TRUE(e.url.starts_with("https://api.example.com/?q=uuu"));
    EXPECT_EQ(e.error->size(), EventBounds::textBytes);
    EXPECT_EQ(e.responseHeaders->size(), 5u) << "the smallest fields within 32 KiB";
    EXPECT_TRUE(e.responseHeaders->contains("Content-Type"));
    EXPECT_EQ(e.requestHeaders->size(), EventBounds::headerFields);
    EXPECT_FALSE(e.requestBody);
    EXPECT_EQ(e.bytesSent, 100'000);
    ASSERT_TRUE(e.responseBody);
    EXPECT_EQ(base64Decode(*e.responseBody)->size(), EventBounds::responseBodyBytes - 2);
    EXPECT_EQ(e.responseBodyTruncated, true);
    EXPECT_EQ(e.cutNote, "Cut to fit the log: the URL (3.0 MB), the error (12 KB), the request "
                         "headers (7 KB), the response headers (266 KB), the request body (98 "
                         "KB) and the response body (977 KB)");

    // Cut at a character, never inside one.
    auto wide = event("b", 1, "https://api.example.com/" + std::string(EventBounds::urlBytes, 'a'));
    wide.url.replace(EventBounds::urlBytes - 1, 3, "\u00e9\u00e9");
    EventBounds::apply(wide);
    EXPECT_EQ(wide.url.size(), EventBounds::urlBytes - 1);
    EXPECT_TRUE(wide.url.ends_with("a"));
    EXPECT_EQ(wide.cutNote, "Cut to fit the log: the URL (8 KB)");
}

// A URL cut to its bound ends before an escape it would split, and before an escaped character
// whose bytes it would split: "%4" would be written "%254", and "%C3" decodes to no text.
TEST(EventBounds, ACutURLEndsBeforeAnEscapeItWouldSplit) {
    struct Case {
        std::string tail;
        std::size_t withinBound;
        std::string kept;
    } cases[] = {
        {"%41%42", 0, ""},         {"%41%42", 1, ""},    {"%41%42", 2, ""},
        {"%41%42", 3, "%41"},      {"%41%42", 4, "%41"}, {"%41%42", 5, "%41"},
        {"%41%42", 6, "%41%42"},   {"%%41", 2, "%"},     {"%zz", 2, "%z"},
        {"%C3%A9", 3, ""},         {"%C3%A9", 5, ""},    {"%C3%A9", 6, "%C3%A9"},
        {"%E2%82%AC", 6, ""},      {"%E2%82%AC", 8, ""}, {"%E2%82%AC", 9, "%E2%82%AC"},
        {"a%A9%A9", 7, "a%A9%A9"}, {"é%41", 1, ""},
    };
    const std::string start = "https://h.test/?q=";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail + " cut after " + std::to_string(c.withinBound));
        const std::string head =
            start + std::string(EventBounds::urlBytes - start.size() - c.withinBound, 'x');
        auto e = event("a", 1, head + c.tail + std::string(100, 'y'));
        EventBounds::apply(e);
        EXPECT_TRUE(e.url.starts_with(head));
        EXPECT_EQ(e.url.substr(std::min(head.size(), e.url.size())), c.kept);
        EXPECT_EQ(e.cutNote, "Cut to fit the log: the URL (8 KB)");
    }
    // Exported as it is kept, a URI already, its last item whole.
    auto e = event(
        "a", 1, start + std::string(EventBounds::urlBytes - start.size() - 7, 'x') + "&y=%41%42");
    EventBounds::apply(e);
    const auto request =
        SortedJson::parse(HARExport::data({e}, "Tardigon", "1.0"))["log"]["entries"][0]["request"];
    const std::string written = request["url"];
    EXPECT_TRUE(written == e.url) << "ends " << written.substr(written.size() - 12);
    EXPECT_EQ(request["queryString"][1], SortedJson::parse(R"({"name":"y","value":"A"})"));
}

// A body cut on arrival is named where the request is shown and exported, as every other cut:
// the entry's comment as well as the content's, with the size that arrived; the size of the
// request stays in the body size. What its sender cut is named with it.
TEST(EventBounds, BodiesCutOnArrivalAreNamedInTheExport) {
    auto e = event("a", 1, "https://api.example.com/");
    e.requestBody = base64Encode(std::string(EventBounds::requestBodyBytes + 1, 'r'));
    e.bytesSent = 3'000'000; // what the app sent; the report holds less
    e.responseBody = base64Encode(std::string(EventBounds::responseBodyBytes + 2, 'b'));
    EventBounds::apply(e, {{EventBounds::Part::responseHeaders, 276'480}});
    const std::string note = "Cut to fit the log: the response headers (270 KB), the request body "
                             "(64 KB) and the response body (512 KB)";
    EXPECT_EQ(e.cutNote, note);
    const auto entry =
        SortedJson::parse(HARExport::data({e}, "Tardigon", "1.0"))["log"]["entries"][0];
    EXPECT_EQ(entry["comment"], note);
    EXPECT_EQ(entry["response"]["content"]["comment"], "Only the start of the body was kept.");
    EXPECT_EQ(entry["request"]["bodySize"], 3'000'000);
    EXPECT_FALSE(entry["request"].contains("postData"));

    // At its bound a body is whole, and nothing is said.
    auto whole = event("b", 1, "https://api.example.com/");
    whole.requestBody = base64Encode(std::string(EventBounds::requestBodyBytes, 'r'));
    whole.responseBody = base64Encode(std::string(EventBounds::responseBodyBytes, 'b'));
    EventBounds::apply(whole);
    EXPECT_EQ(whole.cutNote, std::nullopt);
    EXPECT_TRUE(whole.requestBody);
}

// Whatever a report holds, one event costs a small share of its app's byte budget: with its
// bodies a quarter at most, without them (as the budget leaves older events) a thirty-second.
TEST(EventBounds, OneEventCostsASmallShareOfTheBudget) {
    auto e = event(std::string(100, 'i'), 1, std::string(5'000'000, 'u'));
    e.method = std::string(1'000'000, 'm');
    e.error = std::string(1'000'000, 'e');
    e.injected = std::string(1'000'000, 'j');
    for (auto* side : {&e.requestHeaders, &e.responseHeaders}) {
        *side = RequestEvent::Headers{};
        for (int i = 0; i < 100'000; ++i)
            (**side)[std::to_string(i)] = "v";
        (**side)["Big"] = std::string(2'000'000, 'h');
    }
    e.requestBody = base64Encode(std::string(EventBounds::requestBodyBytes, 'r'));
    e.responseBody = base64Encode(std::string(5'000'000, 'b'));
    EXPECT_LE(footprint(e), RequestLog::maximumBytesPerKey / 4);
    e.requestBody.reset();
    e.responseBody.reset();
    EXPECT_LE(footprint(e), RequestLog::maximumBytesPerKey / 32);
}

// One event with a 3 MB URL once cut its app from 1,000 kept events to 1: it alone cost more than
// the budget. Cut on arrival, it leaves the app's history in place, and says what it lost where
// the request is shown and exported.
TEST(EventBounds, OneLongURLLeavesItsAppsHistory) {
    RequestLog log;
    // Events heavy enough together to take most of the budget: 1,000 with 2 KB URLs.
    std::vector<RequestEvent> earlier;
    for (int i = 0; i < 1000; ++i)
        earlier.push_back(event("e" + std::to_string(i), 1'700'000'000 + i,
                                "https://api.example.com/items/" + std::to_string(i) +
                                    "?q=" + std::string(2000, 'q')));
    log.record(earlier);
    ASSERT_EQ(log.allEvents().size(), 1000u);
    log.record({event("long", 1'700'001'000,
                      "https://api.example.com/?q=" + std::string(3 * 1024 * 1024, 'u'))});
    auto kept = log.allEvents();
    EXPECT_GE(kept.size(), 990u) << "at least most of the 1,000 earlier events stay";
    ASSERT_EQ(kept.front().id, "long");
    EXPECT_EQ(kept.front().url.size(), EventBounds::urlBytes);
    EXPECT_EQ(kept.front().cutNote, "Cut to fit the log: the URL (3.0 MB)");

    // Exported with the note as the entry's comment; an event that was not cut has none.
    const auto shared = log.sharedEvents();
    const auto har = SortedJson::parse(HARExport::data(*shared, "Tardigon", "1.0"));
    const auto& entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), kept.size());
    EXPECT_EQ(entries.back()["comment"], "Cut to fit the log: the URL (3.0 MB)");
    EXPECT_FALSE(entries.front().contains("comment"));
}
