#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <uriparser/Uri.h>

#include "model/Base64.h"
#include "model/Unicode.h"
#include "requests/HARExport.h"

#include "RunCommand.h"

using namespace tardigon;
using test_support::runCommand;

namespace {

std::vector<RequestEvent> recordedEvents() {
    std::ifstream file(TARDIGON_TEST_DIR "/fixtures/requests/recorded-events.json");
    std::stringstream text;
    text << file.rdbuf();
    return decodeText<std::vector<RequestEvent>>(text.str());
}

SortedJson exported(const std::vector<RequestEvent>& events) {
    return SortedJson::parse(HARExport::data(events, "Tardigon", "1.0"));
}

RequestEvent event(std::string id, double startedAt) {
    RequestEvent e;
    e.id = std::move(id);
    e.bundleID = "com.example.app";
    e.method = "GET";
    e.url = "http://a.example/";
    e.startedAt = startedAt;
    return e;
}

std::string nodeModules() {
    return TARDIGON_SOURCE_DIR "/test-support/node/node_modules";
}

bool hasHarValidator() {
    return access((nodeModules() + "/har-validator").c_str(), F_OK) == 0;
}

// What har-validator says of a document: "valid\n", or its errors.
std::string harValidatorVerdict(const std::string& document) {
    // Tests run as processes side by side: each writes its own file.
    const std::string path =
        testing::TempDir() + "tardigon-verdict-" + std::to_string(getpid()) + ".har";
    std::ofstream(path, std::ios::binary) << document;
    const std::string verdict =
        runCommand("NODE_PATH=" + nodeModules() +
                   " node -e \"require('har-validator').har(JSON.parse(require('fs').readFileSync("
                   "process.argv[1]))).then(() => console.log('valid'), e => "
                   "console.log(JSON.stringify(e.errors || e.message)))\" " +
                   path);
    unlink(path.c_str());
    return verdict;
}

// Each "url" and non-empty "redirectURL" of a document that uriparser, strict by RFC 3986, does
// not read as a URI with a scheme.
std::vector<std::string> urisRefusedByStrictParse(const SortedJson& har) {
    std::vector<std::string> refused;
    auto check = [&refused](const std::string& uri) {
        UriUriA parsed;
        const char* error = nullptr;
        if (uriParseSingleUriExA(&parsed, uri.data(), uri.data() + uri.size(), &error) !=
            URI_SUCCESS)
            return refused.push_back(uri);
        if (!parsed.scheme.first)
            refused.push_back(uri);
        uriFreeUriMembersA(&parsed);
    };
    for (const auto& entry : har["log"]["entries"]) {
        check(entry["request"]["url"].get<std::string>());
        if (auto redirect = entry["response"]["redirectURL"].get<std::string>(); !redirect.empty())
            check(redirect);
    }
    return refused;
}

} // namespace

TEST(HARExport, RecordedRequestsValidateAndReplayThroughHttpsnippetAndCurl) {
    if (access((nodeModules() + "/httpsnippet").c_str(), F_OK) != 0 || !hasHarValidator())
        GTEST_SKIP() << "httpsnippet and har-validator are not installed (run scripts/setup)";
    auto events = recordedEvents();
    // What the log cut of a request, and a request left out, are said in HAR's own comments.
    events.front().cutNote = "Cut to fit the log: the URL (3.0 MB)";
    auto written = events;
    written.push_back(events.front());
    written.back().duration = 1e308;
    std::string harPath =
        testing::TempDir() + "tardigon-recorded-" + std::to_string(getpid()) + ".har";
    const std::string document = HARExport::data(written, "Tardigon", "1.0");
    ASSERT_NE(document.find(R"("comment": "1 request was left out)"), std::string::npos);
    ASSERT_NE(document.find(R"("comment": "Cut to fit the log)"), std::string::npos);
    std::ofstream(harPath, std::ios::binary) << document;

    auto replay = SortedJson::parse(
        runCommand("node " TARDIGON_SOURCE_DIR "/test-support/node/har-replay.js " + harPath));
    unlink(harPath.c_str());
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.startedAt < b.startedAt; });
    const auto& received = replay["requests"];
    ASSERT_EQ(received.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& sent = events[i];
        const auto& got = received[i];
        SCOPED_TRACE(sent.url);
        EXPECT_EQ(got["method"], uppercased(sent.method));
        EXPECT_EQ(got["url"], sent.url);
        for (const auto& [name, value] : sent.requestHeaders.value_or(RequestEvent::Headers{})) {
            std::optional<std::string> found;
            for (const auto& pair : got["headers"])
                if (equalsIgnoringCase(pair[0].get<std::string>(), name))
                    found = pair[1].get<std::string>();
            EXPECT_EQ(found, value) << name;
        }
        auto body = sent.requestBody ? base64DecodeText(*sent.requestBody) : std::nullopt;
        EXPECT_EQ(base64DecodeText(got["body"].get<std::string>()), body.value_or(""));
    }
}

// A URL with bytes no URI may hold where they stand is written with those percent-encoded, byte
// by byte of its UTF-8, so that strict URI parsers and HAR readers take the file, and its query
// items are read from what is written; a URL that is a URI already is written as recorded.
TEST(HARExport, URLsAreWrittenAsURIsThatStrictParsersAndHarValidatorTake) {
    using Items = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string recorded, written;
        Items query;
    } cases[] = {
        {"https://x.test/a b", "https://x.test/a%20b", {}},
        {"https://x.test/<a>\"{}|\\^`", "https://x.test/%3Ca%3E%22%7B%7D%7C%5C%5E%60", {}},
        {"https://x.test/\t\x01\x7f", "https://x.test/%09%01%7F", {}},
        {"https://x.test/\u00e9t\u00e9?q=\U0001F44B",
         "https://x.test/%C3%A9t%C3%A9?q=%F0%9F%91%8B",
         {{"q", "\U0001F44B"}}},
        {"https://x.test/a%2Fb?x=%zz&y=%4",
         "https://x.test/a%2Fb?x=%25zz&y=%254",
         {{"x", "%zz"}, {"y", "%4"}}},
        {"https://x.test/100%", "https://x.test/100%25", {}},
        {"https://x.test/a b?q=a b&r=\u00fc",
         "https://x.test/a%20b?q=a%20b&r=%C3%BC",
         {{"q", "a b"}, {"r", "\u00fc"}}},
        // Already URIs: every character each part may hold.
        {"https://u:p@x.test:8443/a;b=c/d?e=f&g=%C3%A9&h=!$'()*+,;=:@/?~#frag-._~",
         "https://u:p@x.test:8443/a;b=c/d?e=f&g=%C3%A9&h=!$'()*+,;=:@/?~#frag-._~",
         {{"e", "f"}, {"g", "\u00e9"}, {"h", "!$'()*+,;=:@/?~"}}},
        {"http://[::1]:8080/x", "http://[::1]:8080/x", {}},
        {"http://[v1.x]/y?z", "http://[v1.x]/y?z", {{"z", ""}}},
        // Array parameters: brackets only an IPv6 host may hold as they are.
        {"https://h.test/a?x[]=2&y=3",
         "https://h.test/a?x%5B%5D=2&y=3",
         {{"x[]", "2"}, {"y", "3"}}},
        {"https://h.test/a?x[]=2&x[]=3&m[k][]=v#f[0]",
         "https://h.test/a?x%5B%5D=2&x%5B%5D=3&m%5Bk%5D%5B%5D=v#f%5B0%5D",
         {{"x[]", "2"}, {"x[]", "3"}, {"m[k][]", "v"}}},
        {"http://[::1]:8080/x?a[0]=1", "http://[::1]:8080/x?a%5B0%5D=1", {{"a[0]", "1"}}},
        {"https://h[1].test/x", "https://h%5B1%5D.test/x", {}},
        // The fragment ends at no "#"; the query at the first.
        {"https://h.test/p?q=1#a#b", "https://h.test/p?q=1#a%23b", {{"q", "1"}}},
        {"https://h.test/p#a?b=1#c", "https://h.test/p#a?b=1%23c", {}},
        // The user information runs to the last "@" of the authority.
        {"https://us@er:p@h.test/x?y=1", "https://us%40er:p@h.test/x?y=1", {{"y", "1"}}},
        {"https://a@b@h.test:8443/x@y?e=a@b",
         "https://a%40b@h.test:8443/x@y?e=a@b",
         {{"e", "a@b"}}},
        // The zone of an IPv6 host, in either spelling, is no part of a URI.
        {"http://[fe80::1%eth0]/p?q=1", "http://[fe80::1]/p?q=1", {{"q", "1"}}},
        {"http://[fe80::1%25eth0]:8080/p?q=1", "http://[fe80::1]:8080/p?q=1", {{"q", "1"}}},
        {"http://[nonsense]/p?q=1", "http://%5Bnonsense%5D/p?q=1", {{"q", "1"}}},
        {"http://h.test:8o/p", "http://h.test%3A8o/p", {}},
        {"mailto:a@b.test?subject=a b", "mailto:a@b.test?subject=a%20b", {{"subject", "a b"}}},
    };
    std::vector<RequestEvent> events;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        events.push_back(event(std::to_string(i), static_cast<double>(i)));
        events.back().url = cases[i].recorded;
    }
    const std::string document = HARExport::data(events, "Tardigon", "1.0");
    const auto har = SortedJson::parse(document);
    auto entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].recorded);
        EXPECT_EQ(entries[i]["request"]["url"], cases[i].written);
        Items query;
        for (const auto& item : entries[i]["request"]["queryString"])
            query.emplace_back(item["name"].get<std::string>(), item["value"].get<std::string>());
        EXPECT_EQ(query, cases[i].query);
    }
    EXPECT_EQ(urisRefusedByStrictParse(har), std::vector<std::string>{});

    if (!hasHarValidator())
        GTEST_SKIP() << "har-validator is not installed (run scripts/setup)";
    auto recorded = recordedEvents();
    recorded.insert(recorded.end(), events.begin(), events.end());
    EXPECT_EQ(harValidatorVerdict(HARExport::data(recorded, "Tardigon", "1.0")), "valid\n");
}

// The Location of a response is written as the URL it names, a URI too: escaped as a request's
// URL is, and resolved against the request's URL when relative.
TEST(HARExport, RedirectURLsAreTheURIsTheirLocationsName) {
    struct Case {
        std::string url, location, redirect;
    } cases[] = {
        {"https://h.test/old", "https://h.test/new path/\u00e9?q=a b",
         "https://h.test/new%20path/%C3%A9?q=a%20b"},
        {"https://h.test/a/b?x=1", "/login?next=/a b", "https://h.test/login?next=/a%20b"},
        {"https://h.test/a/b/c", "../d?x[]=1", "https://h.test/a/d?x%5B%5D=1"},
        {"https://h.test/a b/c", "d", "https://h.test/a%20b/d"},
        {"https://h.test/a?x=1", "?page=2", "https://h.test/a?page=2"},
        {"https://h.test/a", "//cdn.test/f\u00fc", "https://cdn.test/f%C3%BC"},
        {"http://[fe80::1%eth0]:8080/a/b", "c", "http://[fe80::1]:8080/a/c"},
        {"https://h.test/a", "1:x", "https://h.test/1%3Ax"},
        // A Location that is a URI already stays as sent, its dot segments too.
        {"https://h.test/a", "https://o.test/a/../b?c#d", "https://o.test/a/../b?c#d"},
        {"https://h.test/a", "", ""},
    };
    std::vector<RequestEvent> events;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        events.push_back(event(std::to_string(i), static_cast<double>(i)));
        events.back().url = cases[i].url;
        events.back().status = 302;
        events.back().responseHeaders = RequestEvent::Headers{{"location", cases[i].location}};
    }
    const std::string document = HARExport::data(events, "Tardigon", "1.0");
    const auto har = SortedJson::parse(document);
    const auto& entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(entries[i]["response"]["redirectURL"], cases[i].redirect) << cases[i].location;
        // The header itself is written as it came.
        EXPECT_EQ(entries[i]["response"]["headers"][0]["value"], cases[i].location);
    }
    EXPECT_EQ(urisRefusedByStrictParse(har), std::vector<std::string>{});
    if (!hasHarValidator())
        GTEST_SKIP() << "har-validator is not installed (run scripts/setup)";
    EXPECT_EQ(harValidatorVerdict(document), "valid\n");
}

// What another sender than the probe reports need not be a URL at all; such a request is left
// out alone, and the log's comment counts it, rather than failing the file for HAR readers.
TEST(HARExport, RequestsWithoutAURLAreLeftOutAndCounted) {
    std::vector<RequestEvent> events;
    for (std::string url : {"", "not a url", "/relative?x=1", "//h.test/x", "1http://h.test/",
                            "https://h.test/kept"}) {
        events.push_back(event(std::to_string(events.size()), static_cast<double>(events.size())));
        events.back().url = url;
    }
    const std::string document = HARExport::data(events, "Tardigon", "1.0");
    const auto har = SortedJson::parse(document);
    std::vector<std::string> urls;
    for (const auto& entry : har["log"]["entries"])
        urls.push_back(entry["request"]["url"]);
    EXPECT_EQ(urls, std::vector<std::string>{"https://h.test/kept"});
    EXPECT_EQ(har["log"].value("comment", ""),
              "5 requests were left out: a value of each has no form in a HAR file.");
    EXPECT_EQ(urisRefusedByStrictParse(har), std::vector<std::string>{});
    if (!hasHarValidator())
        GTEST_SKIP() << "har-validator is not installed (run scripts/setup)";
    EXPECT_EQ(harValidatorVerdict(document), "valid\n");
}

TEST(HARExport, WritesSortedPrettyTextWithPlainSlashesAndUTCDates) {
    std::string text = HARExport::data(recordedEvents(), "Tardigon", "1.0");
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_NE(text.find("\"url\": \"http://api.example.com/v1/orders?source=cart&step=2\""),
              std::string::npos);
    // Keys of an entry in code-point order, one per line, indented.
    std::vector<std::string> keys{"_tardigon",       "cache", "request", "response",
                                  "startedDateTime", "time",  "timings"};
    std::size_t at = text.find("\"entries\": [");
    for (const auto& key : keys) {
        std::size_t next = text.find("\n        \"" + key + "\": ", at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }

    auto har = SortedJson::parse(text);
    std::vector<std::string> dates;
    for (const auto& entry : har["log"]["entries"])
        dates.push_back(entry["startedDateTime"]);
    EXPECT_EQ(dates,
              (std::vector<std::string>{"2024-05-01T12:00:00.123Z", "2024-05-01T12:00:01.500Z",
                                        "2024-05-01T12:00:02.000Z", "2024-05-01T12:00:03.250Z",
                                        "2024-05-01T12:00:04.000Z", "2024-05-01T12:00:05.750Z",
                                        "2024-05-01T12:00:06.000Z"}));
}

TEST(HARExport, TextIsWhatTheJSONLibraryWritesWithSortedKeys) {
    auto events = recordedEvents();
    auto odd = event("odd", 2e9);
    odd.requestHeaders = RequestEvent::Headers{{"X-Quote", "say \"hi\"\\ \t\x01"}};
    odd.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/plain; charset=utf-8"}};
    odd.responseBody = base64Encode("Grüße 👋\n");
    odd.duration = 1e-7;
    odd.errorCode = -1;
    events.push_back(odd);
    for (const auto& list : {std::vector<RequestEvent>{}, events}) {
        std::string text = HARExport::data(list, "Tardigon \"dev\"", "1.0/2");
        EXPECT_EQ(text, encodeSortedJSONText(SortedJson::parse(text)));
    }
}

TEST(HARExport, DateTextTable) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1714564800.123, "2024-05-01T12:00:00.123Z"}, // not .122: rounded, not cut
        {951782400, "2000-02-29T00:00:00.000Z"},
        {-0.001, "1969-12-31T23:59:59.999Z"},
        {59.9996, "1970-01-01T00:01:00.000Z"},
        {4102444799.999, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HARExport::dateText(c.seconds), c.text) << c.seconds;
    EXPECT_THROW(HARExport::dateText(INFINITY), EncodingError);
}

// Only four-digit years have the form HAR readers parse; past them the date is refused.
TEST(HARExport, WritableDatesAreTheYearsZeroToNineThousandNineHundredNinetyNine) {
    struct Case {
        double seconds;
        std::optional<std::string> text;
    } cases[] = {
        {-62167219200, "0000-01-01T00:00:00.000Z"},
        {-62167219200.0004, "0000-01-01T00:00:00.000Z"}, // rounds into the range
        {-62167219200.001, std::nullopt},
        {253402300799.999, "9999-12-31T23:59:59.999Z"},
        {253402300799.9996, std::nullopt}, // rounds to the year 10000
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {NAN, std::nullopt},
        {-INFINITY, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HARExport::canWriteDate(c.seconds), c.text.has_value()) << c.seconds;
        if (c.text)
            EXPECT_EQ(HARExport::dateText(c.seconds), *c.text) << c.seconds;
        else
            EXPECT_THROW(HARExport::dateText(c.seconds), EncodingError) << c.seconds;
    }
}

TEST(HARExport, EmptyListGivesLogWithCreatorAndNoEntries) {
    auto har = exported({});
    EXPECT_EQ(har, SortedJson::parse(R"({"log":{"version":"1.2","creator":{"name":"Tardigon",
        "version":"1.0"},"pages":[],"entries":[]}})"));
}

TEST(HARExport, EntriesComeOutOldestFirstKeepingTheOrderOfEqualStarts) {
    std::vector<RequestEvent> events{event("newest", 30), event("first", 10), event("second", 10)};
    for (auto& e : events)
        e.url = "http://a.example/" + e.id;
    std::vector<std::string> urls;
    auto har = exported(events);
    for (const auto& entry : har["log"]["entries"])
        urls.push_back(entry["request"]["url"]);
    EXPECT_EQ(urls, (std::vector<std::string>{"http://a.example/first", "http://a.example/second",
                                              "http://a.example/newest"}));
}

TEST(HARExport, UnfinishedRequestGetsPlaceholders) {
    auto e = event("a", 1);
    e.method = "post";
    e.url = "http://a.example/search?a=1&b&c=x%20y";
    e.requestHeaders = RequestEvent::Headers{{"b-Header", "2"}, {"A-Header", "1"}};
    auto entry = exported({e})["log"]["entries"][0];
    EXPECT_EQ(entry["time"], 0);
    EXPECT_EQ(entry["timings"], SortedJson::parse(R"({"send":0,"wait":0,"receive":0,
        "blocked":-1,"dns":-1,"connect":-1,"ssl":-1})"));
    EXPECT_EQ(entry["_tardigon"], SortedJson::parse(R"({"bundleID":"com.example.app"})"));
    EXPECT_EQ(entry["request"], SortedJson::parse(R"({"method":"POST",
        "url":"http://a.example/search?a=1&b&c=x%20y","httpVersion":"HTTP/1.1","cookies":[],
        "headers":[{"name":"A-Header","value":"1"},{"name":"b-Header","value":"2"}],
        "queryString":[{"name":"a","value":"1"},{"name":"b","value":""},
                       {"name":"c","value":"x y"}],
        "headersSize":-1,"bodySize":0})"));
    EXPECT_EQ(entry["response"], SortedJson::parse(R"({"status":0,"statusText":"",
        "httpVersion":"HTTP/1.1","cookies":[],"headers":[],"content":{"size":0,"mimeType":""},
        "redirectURL":"","headersSize":-1,"bodySize":-1})"));
}

TEST(HARExport, BodiesStatusTextsAndCustomFields) {
    auto entries = exported(recordedEvents())["log"]["entries"];
    const auto &mock = entries[0], &post = entries[1], &redirect = entries[2];
    const auto &timeout = entries[3], &failure = entries[4], &image = entries[5];
    const auto& draft = entries[6];

    EXPECT_EQ(mock["response"]["content"], SortedJson::parse(R"({"size":51,
        "mimeType":"application/json","text":"{\"name\":\"Ada\",\"home\":\"https://example.com/a/b\"}"})"));
    EXPECT_EQ(mock["_tardigon"]["injected"], "Mocked");
    EXPECT_EQ(mock["time"], 1);
    EXPECT_EQ(post["request"]["postData"], SortedJson::parse(R"({"mimeType":"application/json",
        "text":"{\"item\":42,\"note\":\"it's fine\"}"})"));
    EXPECT_EQ(post["response"]["statusText"], "Created");
    EXPECT_EQ(post["time"], 234.5);
    EXPECT_EQ(post["timings"]["wait"], 234.5);
    EXPECT_EQ(redirect["response"]["redirectURL"], "http://example.com/new-page");
    EXPECT_EQ(redirect["response"]["statusText"], "Found");
    EXPECT_EQ(timeout["response"]["status"], 0);
    EXPECT_EQ(timeout["_tardigon"], SortedJson::parse(R"({"bundleID":"com.example.news",
        "error":"The request timed out.","errorCode":-1001})"));
    // An empty stored body gives no text and no comment, even when marked cut off.
    EXPECT_EQ(failure["response"]["content"], SortedJson::parse(R"({"size":0,"mimeType":""})"));
    EXPECT_EQ(failure["response"]["statusText"], "Service Unavailable");
    EXPECT_EQ(image["response"]["content"]["encoding"], "base64");
    EXPECT_EQ(image["response"]["content"]["text"], recordedEvents()[4].responseBody.value());
    EXPECT_EQ(image["response"]["content"]["comment"], "Only the start of the body was kept.");
    EXPECT_FALSE(draft["request"].contains("postData"));
    EXPECT_EQ(draft["request"]["method"], "PUT");
}

TEST(HARExport, UnreadableBodiesAreLeftOutAndUnknownReasonsAreEmpty) {
    auto e = event("a", 1);
    e.requestBody = "not base64!";
    e.responseBody = "//79"; // bytes that are not UTF-8
    e.status = 299;
    auto entry = exported({e})["log"]["entries"][0];
    EXPECT_FALSE(entry["request"].contains("postData"));
    EXPECT_EQ(entry["response"]["content"]["text"], "//79");
    EXPECT_EQ(entry["response"]["content"]["encoding"], "base64");
    EXPECT_EQ(entry["response"]["statusText"], "");
}

// A request with a value JSON cannot carry is left out alone; the others are exported, and the
// log's comment says how many were left out.
TEST(HARExport, ValuesJSONCannotCarryLeaveOutTheirRequestAlone) {
    std::vector<RequestEvent> events;
    auto add = [&](std::string id, double startedAt) -> RequestEvent& {
        events.push_back(event(std::move(id), startedAt));
        events.back().url = "http://a.example/" + events.back().id;
        return events.back();
    };
    add("nan duration", 1).duration = NAN;
    add("nan start", NAN);
    add("not utf-8", 2).url = "http://a.example/\xff";
    add("overflowing duration", 3).duration = 1e306;
    add("no date", 1e300);
    add("kept", 4).duration = 1e305;
    add("first", 0.5).duration = 0.25;
    const std::string text = HARExport::data(events, "T", "1");
    auto har = SortedJson::parse(text);
    std::vector<std::string> urls;
    for (const auto& entry : har["log"]["entries"])
        urls.push_back(entry["request"]["url"]);
    EXPECT_EQ(urls, (std::vector<std::string>{"http://a.example/first", "http://a.example/kept"}));
    EXPECT_EQ(har["log"]["entries"][1]["time"].get<double>(), 1e305 * 1000.0);
    EXPECT_EQ(har["log"]["comment"],
              "5 requests were left out: a value of each has no form in a HAR file.");
    // The text is still the one the JSON library writes, the comment's key first.
    EXPECT_EQ(text, encodeSortedJSONText(har));

    // One alone: the list of entries is empty, as it is for no requests.
    auto alone = SortedJson::parse(HARExport::data({event("a", NAN)}, "T", "1"));
    EXPECT_EQ(alone["log"]["entries"], SortedJson::array());
    EXPECT_EQ(alone["log"]["comment"],
              "1 request was left out: a value of it has no form in a HAR file.");
    EXPECT_FALSE(exported({event("a", 1)})["log"].contains("comment"));
}

// The numbers the document converts: the start to a date, the duration to milliseconds.
TEST(HARExport, UnwritableNumbersAreNamedWithTheirReason) {
    auto e = event("a", 1714564800.5);
    EXPECT_EQ(HARExport::unwritableNumber(e), std::nullopt);
    for (double duration : {0.0, -0.0, 1e-9, 1e305}) {
        e.duration = duration;
        EXPECT_EQ(HARExport::unwritableNumber(e), std::nullopt) << duration;
    }
    for (double duration :
         {1e308, 1e306, -1e308, 1.8e305, double(INFINITY), double(NAN), -5.0, -1e-9, -1e305}) {
        e.duration = duration;
        auto reason = HARExport::unwritableNumber(e);
        ASSERT_TRUE(reason) << duration;
        EXPECT_TRUE(reason->starts_with("The duration ")) << *reason;
    }
    e.duration = 1e308;
    EXPECT_EQ(HARExport::unwritableNumber(e),
              "The duration 1e+308 s is not a time: in milliseconds it is no finite number.");
    e.duration = -5;
    EXPECT_EQ(HARExport::unwritableNumber(e),
              "The duration -5 s is not a time: it must not be below zero.");
    e = event("a", 1e300);
    EXPECT_EQ(HARExport::unwritableNumber(e),
              "The start time 1e+300 is not a date: it must fall in the years 0000 to 9999.");
    // Whole numbers are written as they are.
    e = event("a", 1);
    e.bytesSent = INT64_MAX;
    e.bytesReceived = INT64_MIN;
    e.status = INT64_MAX;
    e.errorCode = INT64_MIN;
    EXPECT_EQ(HARExport::unwritableNumber(e), std::nullopt);
    auto entry = exported({e})["log"]["entries"][0];
    EXPECT_EQ(entry["request"]["bodySize"], INT64_MAX);
    EXPECT_EQ(entry["response"]["bodySize"], INT64_MIN);
}
