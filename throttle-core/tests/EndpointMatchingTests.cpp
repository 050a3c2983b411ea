#include <gtest/gtest.h>

#include <random>
#include <set>

#include "RunCommand.h"
#include "model/Base64.h"
#include "model/Coding.h"
#include "model/EndpointFailure.h"
#include "model/URLComponents.h"
#include "requests/RequestEvent.h"
#include "requests/WildcardPattern.h"

using namespace tardigon;
using Kind = EndpointFailure::Kind;

namespace {

EndpointFailure entry(std::string pattern, Kind kind = Kind::offline, double value = 0) {
    return {UUID::random(), std::move(pattern), kind, value, std::nullopt};
}

// Pattern and text pairs: random ones over a small alphabet, and ones made from the text so
// that most of them match, long enough to need several words of states.
std::vector<std::pair<std::string, std::string>> randomPairs() {
    std::mt19937 random(20261214);
    const std::vector<std::string> textAlphabet = {
        "a", "b", "/", ".", "\xC3\xA9", "\xF0\x9F\x98\x80", "*", "?"};
    const std::vector<std::string> patternAlphabet = {
        "a", "b", "/", ".", "\xC3\xA9", "\xF0\x9F\x98\x80", "*", "?", "*", "?"};
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int k = 0; k < 3000; ++k) {
        std::string pattern, text;
        for (int n = below(12); n > 0; --n)
            pattern += pick(patternAlphabet);
        for (int n = below(20); n > 0; --n)
            text += pick(textAlphabet);
        pairs.emplace_back(pattern, text);
    }
    for (int k = 0; k < 1000; ++k) {
        std::vector<std::string> characters;
        for (int n = below(300); n > 0; --n)
            characters.push_back(below(8) ? (below(2) ? "a" : "b") : pick(textAlphabet));
        std::string text, pattern;
        for (std::size_t i = 0; i < characters.size(); ++i) {
            text += characters[i];
            int roll = below(20);
            if (roll == 0) {
                pattern += "*";
                i += static_cast<std::size_t>(below(5));
            } else if (roll == 1) {
                pattern += "?";
            } else {
                pattern += characters[i];
            }
        }
        if (below(2))
            pattern += "b"; // most likely a mismatch
        pairs.emplace_back(pattern, text);
    }
    return pairs;
}

} // namespace

TEST(WildcardPattern, AgreesWithPythonFnmatch) {
    auto pairs = randomPairs();
    Json cases = Json::array();
    for (const auto& [pattern, text] : pairs)
        cases.push_back({pattern, text});
    std::string verdicts = test_support::runPython(R"(
import fnmatch, json
cases = json.loads(')" + encodeJSONText(cases) + R"(')
print(''.join('1' if fnmatch.fnmatchcase(text, pattern) else '0' for pattern, text in cases))
)");
    ASSERT_EQ(verdicts.size(), pairs.size() + 1) << verdicts;
    std::size_t matching = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        bool expected = verdicts[k] == '1';
        matching += expected;
        EXPECT_EQ(WildcardPattern(pairs[k].first).matches(pairs[k].second), expected)
            << "pattern " << pairs[k].first << " text " << pairs[k].second;
    }
    EXPECT_GT(matching, pairs.size() / 10) << "the oracle should see matches too";
}

TEST(WildcardPattern, PathologicalPatternsStayCorrect) {
    std::string url(100'000, 'a');
    EXPECT_FALSE(WildcardPattern("*a*a*a*a*a*b").matches(url));
    EXPECT_TRUE(WildcardPattern("*a*a*a*a*a*a").matches(url));
    std::string longPattern;
    for (int k = 0; k < 200; ++k)
        longPattern += "*a";
    EXPECT_TRUE(WildcardPattern(longPattern).matches(url));
    EXPECT_FALSE(WildcardPattern(longPattern + "*b").matches(url));
    EXPECT_TRUE(WildcardPattern("").matches(""));
    EXPECT_FALSE(WildcardPattern("").matches("a"));
    EXPECT_TRUE(WildcardPattern("*").matches(""));
    EXPECT_TRUE(WildcardPattern("?").matches("\xF0\x9F\x98\x80")) << "one character, four bytes";
    EXPECT_FALSE(WildcardPattern("??").matches("\xC3\xA9"));
}

TEST(EndpointFailure, PatternMatching) {
    struct Case {
        const char* pattern;
        const char* url;
        bool covered;
    } cases[] = {
        {"api.example.com/v1/feed", "https://API.example.com/v1/feed?page=2", true},
        {"api.example.com/v1/feed", "https://cdn.example.net/?next=api.example.com/v1/feed", true},
        {"api.example.com/v1/*", "https://api.example.com/v1/users?id=3", true},
        {"api.example.com/v1/user?", "http://api.example.com/v1/users", true},
        {"api.example.com/v1/user?", "http://api.example.com/v1/users?id=3", false},
        {"https://api.example.com/*", "https://api.example.com/v1", false},
        {"https://api.example.com", "https://api.example.com/v1", false},
        {"*.example.com/*", "https://a.b.example.com/x", true},
        {"*.example.com/*", "https://a.bXexample.com/x", false},
        {"   ", "https://example.com/", false},
        {"", "https://example.com/", false},
        {"example.com/v1 ", "https://example.com/v1/x", true},
        {"\t Feed ", "https://example.com/feed", true},
        {"api.example.com/v1", "api.example.com/v1", true},
        {"api.example.com/v?", "api.example.com/v1", true},
        {"*(a+)+$[x]^", "https://h/(a+)+$[x]^", true},
        {"*/caf\xC3\xA9", "https://h/CAF\xC3\x89", true},
        {"h/?", "https://h/\xC3\xA9", true},
        {"example.com\n", "https://example.com/", false},
        {"example.com/a*", "https://x://example.com/a", false},
        {"x://example.com/?", "https://x://example.com/a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry(c.pattern).matches(c.url), c.covered) << c.pattern << " ~ " << c.url;
}

TEST(EndpointFailure, SuggestedPattern) {
    struct Case {
        const char* url;
        const char* pattern;
    } cases[] = {{"https://api.example.com:8443/v1/users?id=3", "api.example.com/v1/users"},
                 {"https://example.com", "example.com"},
                 {"https://example.com/", "example.com/"},
                 {"https://user:pw@example.com/a%20b/c#top", "example.com/a b/c"},
                 {"http://[::1]:8080/x", "::1/x"},
                 {"not a url", "not a url"},
                 {"mailto:someone@example.com", "mailto:someone@example.com"},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(EndpointFailure::patternFor(c.url), c.pattern) << c.url;
}

TEST(EndpointFailure, SuggestionsAndTitles) {
    auto first = EndpointFailure::suggestions("api.example.com/v1");
    auto second = EndpointFailure::suggestions("api.example.com/v1");
    std::vector<std::string> titles;
    std::set<UUID> ids;
    for (const auto& f : first) {
        titles.push_back(f.title());
        ids.insert(f.id);
        EXPECT_EQ(f.pattern, "api.example.com/v1");
        EXPECT_EQ(f.mock, std::nullopt);
    }
    for (const auto& f : second)
        ids.insert(f.id);
    EXPECT_EQ(titles,
              (std::vector<std::string>{"No internet", "Time out", "Status 500", "Status 503",
                                        "Status 404", "Status 401", "Slow (3 s)"}));
    EXPECT_EQ(ids.size(), 14u);
    EXPECT_EQ(first[1].value, 60);

    struct Case {
        Kind kind;
        double value;
        const char* title;
    } cases[] = {{Kind::delay, 0.25, "Slow (0.25 s)"},
                 {Kind::delay, 2.5, "Slow (2.5 s)"},
                 {Kind::delay, -0.0, "Slow (0 s)"},
                 {Kind::delay, 1e300, "Slow (1e+300 s)"},
                 {Kind::delay, std::numeric_limits<double>::infinity(), "Slow (inf s)"},
                 {Kind::delay, std::nan(""), "Slow (nan s)"},
                 {Kind::status, 503.9, "Status 503"},
                 {Kind::status, -1, "Status -1"},
                 {Kind::status, 1e30, "Status 1e+30"},
                 {Kind::status, std::numeric_limits<double>::infinity(), "Status inf"},
                 {Kind::timeout, 12, "Time out"},
                 {Kind::offline, 5, "No internet"},
                 {Kind::mock, 0, "Mock 200"}};
    for (const auto& c : cases)
        EXPECT_EQ(entry("p", c.kind, c.value).title(), c.title) << c.value;
    auto mock = entry("p", Kind::mock);
    mock.mock = MockResponse{418, {}, ""};
    EXPECT_EQ(mock.title(), "Mock 418");
}

TEST(MockResponse, CopiesARecordedResponse) {
    RequestEvent event;
    event.state = RequestEvent::State::finished;
    event.status = 404;
    event.responseHeaders = RequestEvent::Headers{{"content-type", "text/html"},
                                                  {"Content-Length", "12"},
                                                  {"Server", "x"},
                                                  {"Date", "Mon"},
                                                  {"Transfer-Encoding", "chunked"},
                                                  {"CONNECTION", "close"},
                                                  {"Content-Encoding", "gzip"},
                                                  {"X-Tardigon", "mock"}};
    event.responseBody = base64Encode(std::string_view("<p>hi</p>"));
    auto mock = MockResponse::copying(event);
    EXPECT_EQ(mock.status, 404);
    EXPECT_EQ(mock.headers,
              (std::map<std::string, std::string>{
                  {"Content-Type", "text/html"}, {"content-type", "text/html"}, {"Server", "x"}}));
    EXPECT_EQ(mock.body, "<p>hi</p>");
    EXPECT_EQ(mock.contentType(), "text/html");

    event.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/problem+json"}};
    event.responseBody = base64Encode(std::string_view(R"({"b":[1,2.50],"a":"x/y"})"));
    event.status.reset();
    mock = MockResponse::copying(event);
    EXPECT_EQ(mock.status, 200);
    EXPECT_EQ(mock.headers,
              (std::map<std::string, std::string>{{"Content-Type", "application/problem+json"}}));
    EXPECT_EQ(mock.body, "{\n  \"b\": [\n    1,\n    2.50\n  ],\n  \"a\": \"x/y\"\n}");

    struct Body {
        std::optional<std::string> base64;
        std::string text;
    } bodies[] = {{std::nullopt, ""},
                  {"!!", ""},
                  {base64Encode(std::string_view("\xFF\xFE")), ""},
                  {base64Encode(std::string_view("plain text")), "plain text"}};
    event.responseHeaders.reset();
    for (const auto& b : bodies) {
        event.responseBody = b.base64;
        mock = MockResponse::copying(event);
        EXPECT_EQ(mock.body, b.text);
        EXPECT_EQ(mock.contentType(), "application/json");
    }
}

TEST(URLComponents, PartsAndPercentDecoding) {
    auto url = URLComponents::parse("https://u@Example.com:8443/a/%41b?x=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "Example.com");
    EXPECT_EQ(url->port, "8443");
    EXPECT_EQ(url->path, "/a/%41b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "f");
    EXPECT_EQ(URLComponents::parse("urn:a:b")->path, "a:b");
    EXPECT_EQ(URLComponents::parse("file:///etc/hosts")->host, std::nullopt);
    EXPECT_EQ(URLComponents::parse("file:///etc/hosts")->path, "/etc/hosts");
    EXPECT_EQ(URLComponents::parse("a b"), std::nullopt);

    EXPECT_EQ(percentDecoded("a%20b%C3%A9"), "a b\xC3\xA9");
    for (const char* bad : {"%", "%4", "%G1", "%FF"})
        EXPECT_EQ(percentDecoded(bad), std::nullopt) << bad;
}
