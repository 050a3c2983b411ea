#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "model/Base64.h"
#include "model/Unicode.h"
#include "requests/RequestSearchIndex.h"
#include "requests/SearchQuery.h"
#include "requests/SearchText.h"

namespace search_query_tests {

using namespace tardigon;

namespace {

using Term = SearchQuery::Term;

struct NamedRequest {
    std::string name;
    RequestEvent event;
    std::optional<std::string> appName;
};

// The search text that a fresh index makes for a request.
std::string indexed(const RequestEvent& event, const std::optional<std::string>& appName) {
    return RequestSearchIndex().text(std::make_shared<const RequestEvent>(event), appName);
}

RequestEvent request(std::string id, RequestEvent::State state, std::string bundleID,
                     std::string method, std::string url) {
    RequestEvent e;
    e.id = std::move(id);
    e.state = state;
    e.bundleID = std::move(bundleID);
    e.method = std::move(method);
    e.url = std::move(url);
    e.startedAt = 1714564800;
    return e;
}

const std::vector<NamedRequest>& requests() {
    using State = RequestEvent::State;
    static const std::vector<NamedRequest> all = [] {
        std::vector<NamedRequest> list;
        auto get = request("get", State::finished, "com.example.shop", "GET",
                           "https://api.example.com/v1/users?name=J%C3%BCrgen&page=2");
        get.status = 200;
        get.duration = 0.2;
        get.bytesReceived = 2048;
        get.requestHeaders = RequestEvent::Headers{{"Accept", "application/json"}};
        get.responseHeaders =
            RequestEvent::Headers{{"Content-Type", "application/json; charset=utf-8"}};
        get.responseBody = base64Encode(R"({"users":["ada"]})");
        list.push_back({"get", get, "Shop"});

        auto post = request("post", State::finished, "com.example.shop", "POST",
                            "https://api.example.com/v1/orders");
        post.status = 404;
        post.duration = 1.0;
        post.bytesReceived = 100;
        post.requestHeaders =
            RequestEvent::Headers{{"Content-Type", "application/json"}, {"X-Trace", "abc"}};
        post.requestBody = base64Encode(R"({"item":42})");
        post.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/html"}};
        post.responseBody = base64Encode("<h1>Not here</h1>");
        list.push_back({"post", post, "Shop"});

        auto mock = request("mock", State::finished, "com.example.shop", "GET",
                            "https://cdn.example.com/config.json");
        mock.status = 200;
        mock.injected = "Mocked";
        mock.duration = 0.5;
        mock.bytesReceived = 1572865;
        mock.responseHeaders =
            RequestEvent::Headers{{"content-type", "application/json"}, {"X-Kind", "json"}};
        mock.responseBody = base64Encode(std::string("\xFF\xFE")); // binary: never searched
        list.push_back({"mock", mock, "Shop"});

        auto timeout = request("timeout", State::finished, "com.example.news", "GET",
                               "http://slow.example.org/feed");
        timeout.error = "The request timed out.";
        timeout.errorCode = -1001;
        timeout.duration = 10;
        list.push_back({"timeout", timeout, std::nullopt});

        auto pending = request("pending", State::started, "com.other.app", "PUT",
                               "https://upload.example.net/files/a%20b.txt");
        pending.requestBody = "not base64!";
        list.push_back({"pending", pending, "Uploader"});

        auto fail = request("fail", State::finished, "com.example.shop", "GET",
                            "https://api.example.com/health");
        fail.status = 500;
        fail.injected = "Status 500";
        fail.duration = 1.5;
        fail.bytesReceived = 0;
        list.push_back({"fail", fail, "Shop"});
        return list;
    }();
    return all;
}

ConnectionInfo connection(std::string host, std::string port, Transport transport,
                          std::optional<std::string> outcome, std::uint64_t bytesDownloaded) {
    ConnectionInfo info;
    info.host = std::move(host);
    info.port = std::move(port);
    info.transport = transport;
    info.outcome = std::move(outcome);
    info.bytesDownloaded = bytesDownloaded;
    return info;
}

const std::map<std::string, ConnectionInfo>& connections() {
    static const std::map<std::string, ConnectionInfo> all = [] {
        std::map<std::string, ConnectionInfo> map;
        auto tls = connection("api.example.com", "443", Transport::tcp, std::nullopt, 5000);
        tls.details.tlsVersion = "TLS 1.3";
        tls.details.process = "Shop";
        tls.details.remoteAddress = "93.184.216.34";
        map["tls"] = tls;

        auto dns = connection("192.168.1.1", "53", Transport::udp, "closed", 120);
        dns.details.dns = DNSLookup{"cdn.example.com", {"A"}, {"151.101.1.1"}, {}, {}};
        map["dns"] = dns;

        auto refused = connection("blocked.example.org", "80", Transport::tcp, "refused", 0);
        refused.failed = true;
        refused.details.httpRequest = "GET /index.html";
        refused.details.process = "curl";
        map["refused"] = refused;

        map["quic"] = connection("video.example.net", "443", Transport::udp, "idle", 2000000);
        map["odd"] =
            connection("content-type:json.example", "8080", Transport::tcp, std::nullopt, 0);
        return map;
    }();
    return all;
}

std::string matchingRequests(const SearchQuery& query) {
    std::string names;
    for (const auto& [name, event, appName] : requests())
        if (query.matches(event, appName, [&] { return indexed(event, appName); }))
            names += (names.empty() ? "" : " ") + name;
    return names;
}

std::string matchingConnections(const SearchQuery& query) {
    std::string names;
    for (const auto& [name, info] : connections())
        if (query.matches(info))
            names += (names.empty() ? "" : " ") + name;
    return names;
}

const std::string allRequests = "get post mock timeout pending fail";
const std::string allConnections = "dns odd quic refused tls";

} // namespace

TEST(SearchQuery, ParsesTokensIntoTerms) {
    auto word = [](std::string value, bool negated = false) {
        return Term{std::nullopt, std::move(value), negated};
    };
    auto field = [](std::string name, std::string value, bool negated = false) {
        return Term{std::move(name), std::move(value), negated};
    };
    struct Case {
        std::string text;
        std::vector<Term> terms;
    } cases[] = {
        {"", {}},
        {" \t\n\u3000 ", {}},
        {"-status:404", {field("status", "404", true)}},
        {"-", {word("-")}},
        {"\"two words\"", {word("two words")}},
        {"path:\"a b\" x", {field("path", "a b"), word("x")}},
        {"Status:4XX", {field("status", "4xx")}},
        {"STATUS:>=400", {field("status", ">=400")}},
        {"https://a.example/x?y=1", {word("https://a.example/x?y=1")}},
        {"url:https://a.example/x", {field("url", "https://a.example/x")}},
        {":abc abc:", {word(":abc"), word("abc:")}},
        {"content-type:json", {field("content-type", "json")}},
        {"content_type:json a.b:c x1:y", {word("content_type:json"), word("a.b:c"), word("x1:y")}},
        {"Größe:1", {field("größe", "1")}},
        {"  a \t b\n", {word("a"), word("b")}},
        {"\"unclosed quote  rest", {word("unclosed quote  rest")}},
        {"\"\" -\"\" status:\"\"", {}},
        {"-is:mocked \"Time Out\"", {field("is", "mocked", true), word("time out")}},
    };
    for (const auto& c : cases) {
        SearchQuery query(c.text);
        EXPECT_EQ(query.terms, c.terms) << c.text;
        EXPECT_EQ(query.isEmpty(), c.terms.empty()) << c.text;
    }
    EXPECT_EQ(SearchQuery("STATUS:>=400"), SearchQuery("status:>=400"));
    EXPECT_FALSE(SearchQuery("shop -news").hasFilters());
    EXPECT_TRUE(SearchQuery("shop -is:mocked").hasFilters());
    EXPECT_TRUE(SearchQuery("nonsense:field").hasFilters());
}

TEST(SearchQuery, MatchesRequestsAndConnections) {
    // Every field of both languages, their other names, negation, quotes and unknown fields.
    const std::string none;
    struct Case {
        std::string text, requests, connections;
    } cases[] = {
        {"", allRequests, allConnections},
        {"example", allRequests, allConnections},
        {"users", "get", none},
        {"JÜRGEN", "get", none}, // the URL with its escapes decoded
        {"shop", "get post mock fail", "tls"},
        {"-shop", "timeout pending", "dns odd quic refused"},
        {"uploader", "pending", none},
        {"\"timed out\"", "timeout", none},
        {"\"not here\"", "post", none},
        {"-", "get post mock", "odd"},
        {"https://api.example.com/v1/orders", "post", none},
        {"url:https://api.example.com/v1/orders", "post", none},
        {"151.101.1.1", none, "dns"},
        {"\"tls 1.3\"", none, "tls"},
        {"method:get", "get mock timeout fail", none},
        {"METHOD:PUT", "pending", none},
        {"method:ge", none, none},
        {"status:200", "get mock", none},
        {"status:4XX", "post", none},
        {"status:40xx", "post", none},
        {"status:>=400", "post fail", none},
        {"status:<300", "get mock", none},
        {"status:<=404", "get post mock", none},
        {"status:>404", "fail", none},
        {"status:error", "post timeout fail", none},
        {"status:failed", "post timeout fail", none},
        {"-status:404", "get mock timeout pending fail", allConnections},
        {"status:>=", none, none},
        {"status:abc", none, none},
        {"status:99999999999999999999", none, none},
        {"host:api.example.com", "get post fail", "tls"},
        {"domain:cdn", "mock", "dns"},
        {"host:example.org", "timeout", "refused"},
        {"-domain:example.com", "timeout pending", "odd quic refused"},
        {"path:\"/files/a b\"", "pending", none},
        {"path:name=jürgen", "get", none},
        {"path:api.example", none, none},
        {"app:news", "timeout", none},
        {"app:shop", "get post mock fail", none},
        {"app:upload", "pending", none},
        {"is:mocked", "mock", none},
        {"is:mock", "mock", none},
        {"is:injected", "mock fail", none},
        {"is:pending", "pending", none},
        {"is:done", "get post mock timeout fail", none},
        {"is:finished", "get post mock timeout fail", none},
        {"is:failed", "post timeout fail", "refused"},
        {"is:failure", "post timeout fail", none},
        {"is:refused", none, "refused"},
        {"is:error", "post timeout fail", "refused"},
        {"is:slow", "timeout fail", none}, // 1.0 s exactly is not slow
        {"is:json", "get mock", none},
        {"is:unknown", none, none},
        {"-is:unknown", allRequests, allConnections},
        {"is:open", none, "odd tls"},
        {"is:closed", none, "dns quic refused"},
        {"type:json", "get mock", none},
        {"mime-type:html", "post", none},
        {"kind:dns", none, "dns"},
        {"type:quic", none, "quic"},
        {"kind:https", none, "tls"},
        {"kind:udp", none, none},
        {"kind:tcp", none, "odd"},
        {"kind:http", none, "refused"},
        {"header:\"x-trace: abc\"", "post", none},
        {"header:accept", "get", none},
        {"body:item", "post", none},
        {"body:ada", "get", none},
        {"larger-than:1.5mb", "mock", "quic"},
        {"larger-than:1.5m", "mock", "quic"},
        {"larger-than:1536kb", "mock", "quic"},
        {"larger-than:100", "get mock", "dns quic tls"},
        {"larger-than:100b", "get mock", "dns quic tls"},
        {"larger-than:2k", "mock", "quic tls"},
        {"larger-than:1g", none, none},
        {"-larger-than:1g", allRequests, allConnections},
        {"larger-than:k", none, none},
        {"slower-than:500ms", "post timeout fail", none},
        {"slower-than:0.5s", "post timeout fail", none},
        {"slower-than:0.5", "post timeout fail", none},
        {"slower-than:0", "get post mock timeout fail", none},
        {"slower-than:1m", none, none},
        {"process:cur", none, "refused"},
        {"process:shop", none, "tls"},
        {"port:443", none, "quic tls"},
        {"port:44", none, none},
        {"x-kind:json", "mock", none},
        {"content-type:json", none, "odd"},
        {"content_type:json", none, none},
        {"\"\"", allRequests, allConnections},
        {"shop is:failed", "post fail", none},
        {"example -is:failed -status:2xx", "pending", "dns odd quic tls"},
    };
    for (const auto& c : cases) {
        SearchQuery query(c.text);
        EXPECT_EQ(matchingRequests(query), c.requests) << c.text;
        EXPECT_EQ(matchingConnections(query), c.connections) << c.text;
    }
}

TEST(SearchQuery, BuildsTheSearchTextOnlyWhenATermNeedsItAndOnce) {
    const auto& [name, event, appName] = requests()[1];
    int built = 0;
    auto make = [&] {
        ++built;
        return indexed(event, appName);
    };
    EXPECT_TRUE(
        SearchQuery("status:404 is:failed body:item larger-than:1").matches(event, appName, make));
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(SearchQuery("orders x-trace:abc shop").matches(event, appName, make));
    EXPECT_EQ(built, 1);
}

TEST(RequestSearchIndex, SearchTextHasEveryLineInOrder) {
    const auto& post = requests()[1];
    EXPECT_EQ(indexed(post.event, post.appName),
              "https://api.example.com/v1/orders\npost\ncom.example.shop\nshop\n\n\n404 not found\n"
              "content-type: application/json\nx-trace: abc\ncontent-type: text/html\n"
              "{\"item\":42}\n<h1>not here</h1>\nhttps://api.example.com/v1/orders");
    const auto& pending = requests()[4];
    EXPECT_EQ(indexed(pending.event, std::nullopt),
              "https://upload.example.net/files/a%20b.txt\nput\ncom.other.app\n\n\n\n"
              "https://upload.example.net/files/a b.txt");
    auto broken = pending.event;
    broken.url = "https://a.example/%zz";
    EXPECT_TRUE(indexed(broken, std::nullopt).ends_with("\n"));
}

// Lowercasing follows the whole text's rules whatever mix of lines it holds, and the bodies keep
// their separators when one of them is empty.
TEST(RequestSearchIndex, SearchTextOfMixedScriptsBrokenTextAndEmptyBodies) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> appName, requestBody, responseBody;
        std::string expected;
    };
    const std::string tail = "\nget\ncom.b\n";
    const Case cases[] = {
        {"accented app name",
         "https://B.test/X",
         "Café · ÉCRAN",
         {},
         {},
         "https://b.test/x" + tail + "café · écran\n\n\nhttps://b.test/x"},
        {"a final sigma ends at the line's end",
         "https://b.test/",
         "ΟΔΟΣ",
         {},
         {},
         "https://b.test/" + tail + "οδος\n\n\nhttps://b.test/"},
        {"broken UTF-8 maps ASCII letters only",
         "https://B.test/\xff",
         "ÉCRAN",
         {},
         {},
         "https://b.test/\xff" + tail + "Écran\n\n\n"},
        {"empty request body",
         "https://b.test/",
         {},
         base64Encode(std::string_view("")),
         base64Encode(std::string_view("X")),
         "https://b.test/" + tail + "\n\n\nx\nhttps://b.test/"},
        {"empty response body",
         "https://b.test/",
         {},
         base64Encode(std::string_view("A")),
         base64Encode(std::string_view("")),
         "https://b.test/" + tail + "\n\n\na\n\nhttps://b.test/"},
        {"a body that is no Base64",
         "https://b.test/",
         {},
         "!!!!",
         base64Encode(std::string_view("B")),
         "https://b.test/" + tail + "\n\n\nb\nhttps://b.test/"},
    };
    for (const Case& c : cases) {
        RequestEvent e = request("x", RequestEvent::State::finished, "com.B", "GET", c.url);
        e.requestBody = c.requestBody;
        e.responseBody = c.responseBody;
        EXPECT_EQ(indexed(e, c.appName), c.expected) << c.name;
    }
}

// A text prepared without the app's name, completed by the name's line when matched, is the text
// made with the name: for every mix of scripts in the request and in the name, and for needles
// on either side of the name's line or across it.
TEST(RequestSearchIndex, TextWithoutTheAppNameCompletedByItsLineIsTheWholeText) {
    auto ascii = request("a", RequestEvent::State::finished, "com.B", "GET", "https://B.test/X");
    ascii.responseBody = base64Encode(std::string_view("Oslo"));
    auto unicode = ascii;
    unicode.url = "https://b.test/ÉTÉ";
    auto broken = ascii;
    broken.url = "https://B.test/\xff";
    auto kelvin = ascii; // its only letter beyond ASCII lowercases to an ASCII "k"
    kelvin.responseHeaders = RequestEvent::Headers{{"X-Temp", "4 \u212a"}};
    using Script = search_text::WithoutAppName::Script;
    const std::tuple<const char*, RequestEvent, Script> events[] = {
        {"ascii", ascii, Script::ascii},
        {"unicode", unicode, Script::unicode},
        {"broken", broken, Script::broken},
        {"kelvin", kelvin, Script::unicode}};
    const std::optional<std::string> names[] = {std::nullopt, "Weather", "Weather · iPhone 15",
                                                "ΟΔΟΣ", "Bad \xff Name"};
    const char* queries[] = {
        "weather",       "iphone",   "οδος", "oslo", "été", "com.b", "\"com.b\nweather\"",
        "\"\nweather\"", "x-temp:4", "-bad"};

    for (const auto& [kind, e, script] : events) {
        const auto prepared = search_text::ofRequestWithoutAppName(e);
        EXPECT_EQ(prepared.script, script) << kind << ": the script before lowercasing";
        for (const auto& name : names) {
            const std::string label = std::string(kind) + " / " + name.value_or("(none)");
            const std::string whole = search_text::ofRequest(e, name);
            const auto line = search_text::appLine(prepared.script, name);
            ASSERT_EQ(!line, script == Script::unicode && name && !isValidUTF8(*name)) << label;
            if (!line)
                continue;
            // The name's line goes where the prepared text leaves its fourth line empty.
            std::string completed = prepared.text;
            std::size_t at = 0;
            for (int i = 0; i < 3; ++i)
                at = completed.find('\n', at) + 1;
            completed.insert(at, *line);
            EXPECT_EQ(completed, whole) << label;

            for (const char* q : queries) {
                int made = 0;
                auto make = [&] {
                    ++made;
                    return whole;
                };
                const SearchQuery query(q);
                EXPECT_EQ(query.matches(e, name, DeferredText(prepared.text, *line, make)),
                          query.matches(e, name, [&] { return whole; }))
                    << label << " for " << q;
                EXPECT_EQ(made > 0, std::string_view(q).find('\n') != std::string_view::npos)
                    << label << " for " << q << ": only a needle across lines makes the text";
            }
        }
    }
}

// The text is kept per stored request: the same object is served from the cache, while a new
// report of the same id (a new URL, the same state and body), the same id from another app, another
// app name, or another request made where a gone one lay, each get their own.
TEST(RequestSearchIndex, CachesPerStoredRequestAndForgetsRequestsThatWent) {
    RequestSearchIndex index;
    auto first = std::make_shared<RequestEvent>(
        request("1", RequestEvent::State::finished, "com.alpha", "GET", "https://old-host.test/"));
    const RequestSearchIndex::SharedRequest stored = first;
    EXPECT_TRUE(index.text(stored, std::nullopt).starts_with("https://old-host.test/\n"));
    first->url = "https://changed.test/"; // a stored request never changes: the cache shows it
    EXPECT_TRUE(index.text(stored, std::nullopt).starts_with("https://old-host.test/\n"));
    auto again = std::make_shared<const RequestEvent>(
        request("1", RequestEvent::State::finished, "com.alpha", "GET", "https://new-host.test/"));
    auto otherApp = std::make_shared<const RequestEvent>(
        request("1", RequestEvent::State::finished, "com.beta", "GET", "https://beta.test/"));
    EXPECT_TRUE(index.text(again, std::nullopt).starts_with("https://new-host.test/\n"));
    EXPECT_TRUE(index.text(otherApp, std::nullopt).starts_with("https://beta.test/\n"));
    EXPECT_TRUE(index.text(stored, "Alpha").starts_with("https://changed.test/\n"));

    // One object, owned in turn by two owners, as a freed request's memory taken by the next.
    RequestEvent slot =
        request("2", RequestEvent::State::finished, "com.alpha", "GET", "https://a/");
    auto gone = std::shared_ptr<const RequestEvent>(std::make_shared<int>(), &slot);
    EXPECT_TRUE(index.text(gone, std::nullopt).starts_with("https://a/\n"));
    gone.reset();
    slot.url = "https://b/";
    auto next = std::shared_ptr<const RequestEvent>(std::make_shared<int>(), &slot);
    EXPECT_TRUE(index.text(next, std::nullopt).starts_with("https://b/\n"));

    // Requests with large bodies that come and go one after another hold, measured in bytes,
    // about what is alive at most, whoever owns them; the kept ones stay cached through the
    // sweeps.
    first->url = "https://later.test/";
    const std::string body(300 * 1024, 'x');
    auto withBody = [&](const std::string& id) {
        RequestEvent e =
            request(id, RequestEvent::State::finished, "com.alpha", "GET", "https://p/");
        e.responseBody = base64Encode(body);
        return std::make_shared<const RequestEvent>(std::move(e));
    };
    std::vector<RequestSearchIndex::SharedRequest> alive;
    for (int i = 0; i < 40; ++i) {
        alive.push_back(withBody("p" + std::to_string(i)));
        index.text(alive.back(), std::nullopt);
        if (alive.size() > 4)
            alive.erase(alive.begin());
        ASSERT_LE(index.bytes(),
                  std::max(RequestSearchIndex::minimumSweepBytes, 2 * 5 * (body.size() + 4096)))
            << i;
    }
    EXPECT_GE(index.bytes(), 4 * body.size());
    EXPECT_TRUE(index.text(stored, "Alpha").starts_with("https://changed.test/\n"));

    // An owner that says what left releases it at once; a list of its own keeps only its texts.
    const std::size_t withAll = index.bytes();
    index.forget(alive.front().get());
    EXPECT_LE(index.bytes(), withAll - body.size());
    index.keepOnly({stored, alive.back()});
    EXPECT_EQ(index.count(), 2u);
    EXPECT_GE(index.bytes(), body.size());
    EXPECT_LE(index.bytes(), body.size() + 4096);
    index.keepOnly({});
    EXPECT_EQ(index.count(), 0u);
    EXPECT_EQ(index.bytes(), 0u);
    EXPECT_TRUE(index.text(alive.back(), std::nullopt).starts_with("https://p/\n"));
}

} // namespace search_query_tests
