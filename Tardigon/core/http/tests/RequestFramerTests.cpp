#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/http/RequestFramer.h"

using namespace tardigon;
using Outcome = RequestFramer::Outcome;

namespace {

// Feeds `bytes` in pieces of `step` bytes and returns the outcome at the first piece that
// decides, with how many bytes had been fed by then.
std::pair<Outcome, std::size_t> feed(RequestFramer& framer, std::string_view bytes,
                                     std::size_t step) {
    std::size_t fed = 0;
    while (fed < bytes.size()) {
        std::size_t n = std::min(step, bytes.size() - fed);
        Outcome outcome = framer.append(bytes.substr(fed, n));
        fed += n;
        if (outcome != Outcome::incomplete)
            return {outcome, fed};
    }
    return {Outcome::incomplete, fed};
}

} // namespace

TEST(RequestFramer, RequestSplitAcrossReadsIsCompleteOnlyWithTheLastBodyByte) {
    std::string bytes = "POST /events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n"
                        "hello world";
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u}) {
        RequestFramer framer;
        auto [outcome, fed] = feed(framer, bytes, step);
        ASSERT_EQ(outcome, Outcome::complete) << "step " << step;
        EXPECT_EQ(fed, bytes.size()) << "step " << step;
        EXPECT_EQ(framer.request().body, "hello world");
        EXPECT_EQ(framer.request().method, "POST");
        EXPECT_EQ(framer.request().target, "/events");
    }
}

TEST(RequestFramer, BlankLineSplitAcrossReadsIsFound) {
    RequestFramer framer;
    EXPECT_EQ(framer.append("GET / HTTP/1.1\r\nHost: x\r"), Outcome::incomplete);
    EXPECT_EQ(framer.append("\n\r"), Outcome::incomplete);
    EXPECT_EQ(framer.append("\n"), Outcome::complete);
}

TEST(RequestFramer, BodyLengthCases) {
    struct Case {
        std::string head;
        std::string after;
        std::optional<std::string> body; // nothing: incomplete or closed
        Outcome outcome;
    };
    const Case cases[] = {
        {"Content-Length: 5", "abcdefgh", "abcde", Outcome::complete},
        {"", "trailing", "", Outcome::complete},
        {"Content-Length: abc", "xyz", "", Outcome::complete},
        {"Content-Length: +3", "abcd", "abc", Outcome::complete},
        {"Content-Length: -0", "", "", Outcome::complete},
        {"Content-Length:  4 ", "abcd", "abcd", Outcome::complete},
        {"Content-Length: 4", "abc", std::nullopt, Outcome::incomplete},
        {"Content-Length: -1", "", std::nullopt, Outcome::close},
        {"Content-Length: 99999999999999999999999", "", std::nullopt, Outcome::close},
        {"Content-Length: 4194305", "", std::nullopt, Outcome::close},
        // The later of two lengths counts.
        {"Content-Length: 1\r\nContent-Length: 2", "ab", "ab", Outcome::complete},
    };
    for (const auto& c : cases) {
        std::string bytes =
            "POST / HTTP/1.1\r\n" + c.head + (c.head.empty() ? "" : "\r\n") + "\r\n" + c.after;
        RequestFramer framer;
        Outcome outcome = framer.append(bytes);
        EXPECT_EQ(outcome, c.outcome) << c.head;
        if (c.body && outcome == Outcome::complete) {
            EXPECT_EQ(framer.request().body, *c.body) << c.head;
        }
        EXPECT_EQ(RequestFramer::parseRequest(bytes).has_value(), c.outcome == Outcome::complete);
    }
}

TEST(RequestFramer, RequestLineAndHeaders) {
    auto request = RequestFramer::parseRequest(
        "get  /a?b=c  HTTP/1.1 extra\r\nX-Name:   spaced  value \t\r\nno colon here\r\n"
        "dup: 1\r\nDUP: 2\r\nEmpty:\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "get");
    EXPECT_EQ(request->target, "/a?b=c");
    EXPECT_EQ(request->headers, (std::map<std::string, std::string>{
                                    {"x-name", "spaced  value"}, {"dup", "2"}, {"empty", ""}}));

    auto methodOnly = RequestFramer::parseRequest("GET\r\n\r\n");
    ASSERT_TRUE(methodOnly);
    EXPECT_EQ(methodOnly->method, "GET");
    EXPECT_EQ(methodOnly->target, "/");

    auto empty = RequestFramer::parseRequest("\r\n\r\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->method, "");
    EXPECT_EQ(empty->target, "/");

    auto invalid = RequestFramer::parseRequest("GET /\xff HTTP/1.1\r\nName: \xc3\r\n\r\n");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->target, "/\xEF\xBF\xBD");
    EXPECT_EQ(invalid->headers.at("name"), "\xEF\xBF\xBD");
}

TEST(RequestFramer, HeadIsCappedAt64KiB) {
    std::string filler = "X-Filler: ";
    filler.append(RequestFramer::largestHead, 'a');
    filler += "\r\n";
    RequestFramer endless;
    EXPECT_EQ(feed(endless, "GET / HTTP/1.1\r\n" + filler, 4096).first, Outcome::close);

    RequestFramer longHead;
    EXPECT_EQ(longHead.append("GET / HTTP/1.1\r\n" + filler + "\r\n"), Outcome::close);

    std::string justFits = "GET / HTTP/1.1\r\nX: ";
    justFits += std::string(RequestFramer::largestHead - justFits.size(), 'a');
    RequestFramer fits;
    EXPECT_EQ(feed(fits, justFits + "\r\n\r\n", 1000).first, Outcome::complete);
}

TEST(RequestFramer, BufferLimitIsCheckedAfterParsing) {
    std::string head = "POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n";
    std::string body(4194304, 'b');
    // Completed by the read that crosses the limit: handed over.
    RequestFramer crossing;
    EXPECT_EQ(crossing.append(head + body.substr(0, 4194304 - 65536)), Outcome::incomplete);
    EXPECT_EQ(crossing.append(body.substr(4194304 - 65536)), Outcome::complete);
    EXPECT_EQ(crossing.request().body.size(), 4194304u);
    // Over the limit and still incomplete: closed.
    RequestFramer over;
    EXPECT_EQ(over.append(head + body.substr(0, 4194304 - 1)), Outcome::close);
}

TEST(RequestFramer, Refusals) {
    RequestRefusals refusals;
    refusals.forbidden = {{"error", "no"}};
    refusals.badRequest = {{"error", "unreadable"}};
    struct Case {
        std::string head;
        std::string target;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1", "/", std::nullopt},
        {"Host: localhost", "/x", std::nullopt},
        {"Host: LOCALHOST:47301", "/", std::nullopt},
        {"Host: 127.0.0.1:47301", "/config?bundle=a", std::nullopt},
        {"Host: 127.0.0.1:47300", "/", 403},
        {"Host: evil.test:47301", "/", 403},
        {"Host: evil.test", "/", 403},
        {"Host: 127.0.0.1.evil.test", "/", 403},
        {"Host: localhost:", "/", 403},
        {"", "/", 403},
        {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:47301", "/", 403},
        {"Host: 127.0.0.1\r\nOrigin: null", "/", 403},
        {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked", "/", 400},
        {"Host: 127.0.0.1\r\nTransfer-Encoding: identity", "/", 400},
        {"Host: 127.0.0.1", "http://127.0.0.1/", 400},
        {"Host: 127.0.0.1", "*", 400},
    };
    for (const auto& c : cases) {
        std::string bytes = "GET " + c.target + " HTTP/1.1\r\n" + c.head + "\r\n\r\n";
        auto request = RequestFramer::parseRequest(bytes);
        ASSERT_TRUE(request) << bytes;
        auto refusal = requestRefusal(*request, 47301, refusals);
        EXPECT_EQ(refusal ? std::optional<int>(refusal->status) : std::nullopt, c.status) << c.head;
        if (refusal) {
            EXPECT_EQ(refusal->json,
                      refusal->status == 403 ? refusals.forbidden : refusals.badRequest);
        }
    }
}

TEST(RequestFramer, AGivenMethodListIsCheckedBeforeEverythingElse) {
    RequestRefusals refusals;
    refusals.methods = {"GET", "POST"};
    refusals.methodNotAllowed = {{"error", "method"}};
    struct Case {
        std::string requestLine, head;
        std::optional<int> status;
    } cases[] = {
        {"PUT / HTTP/1.1", "Host: evil.test", 405},
        {"PUT / HTTP/1.1", "", 405},
        {"get / HTTP/1.1", "Host: 127.0.0.1", 405},
        {"DELETE * HTTP/1.1", "Host: 127.0.0.1\r\nOrigin: null", 405},
        {"POST / HTTP/1.1", "Host: evil.test", 403},
        {"GET / HTTP/1.1", "Host: 127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = RequestFramer::parseRequest(c.requestLine + "\r\n" + c.head + "\r\n\r\n");
        ASSERT_TRUE(request) << c.requestLine;
        auto refusal = requestRefusal(*request, 47300, refusals);
        EXPECT_EQ(refusal ? std::optional<int>(refusal->status) : std::nullopt, c.status)
            << c.requestLine << " " << c.head;
        if (refusal && refusal->status == 405) {
            EXPECT_EQ(refusal->json, refusals.methodNotAllowed);
        }
    }
}

TEST(ResponseBytes, StatusLineHeadersAndBody) {
    EXPECT_EQ(responseBytes({200, Json::object()}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
    EXPECT_TRUE(responseBytes({418, Json::object()}).starts_with("HTTP/1.1 418 Error\r\n"));
    for (auto [status, reason] :
         std::initializer_list<std::pair<int, std::string_view>>{{204, "No Content"},
                                                                 {400, "Bad Request"},
                                                                 {403, "Forbidden"},
                                                                 {404, "Not Found"},
                                                                 {405, "Method Not Allowed"},
                                                                 {503, "Service Unavailable"}})
        EXPECT_EQ(reasonPhrase(status), reason);

    Json value = Json::object();
    value["b"] = 1;
    value["a"] = Json::object({{"z", true}, {"y", "caf\xc3\xa9"}});
    std::string body =
        "{\n  \"a\": {\n    \"y\": \"caf\xc3\xa9\",\n    \"z\": true\n  },\n  \"b\": 1\n}";
    EXPECT_EQ(responseBytes({200, value}), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                           "Content-Length: " +
                                               std::to_string(body.size()) +
                                               "\r\nConnection: close\r\n\r\n" + body);
}

TEST(ResponseBytes, InvalidTextIsReplacedAndUnwritableValuesGiveEmptyObject) {
    Json value = {{"name", "bad \xff\xfe name"}, {"k\xc3", 1}};
    std::string bytes = responseBytes({200, value});
    EXPECT_NE(bytes.find("bad \xEF\xBF\xBD\xEF\xBF\xBD name"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\"k\xEF\xBF\xBD\""), std::string::npos) << bytes;

    Json nan = {{"ok", true}, {"value", {1.0, std::numeric_limits<double>::quiet_NaN()}}};
    EXPECT_TRUE(
        responseBytes({503, nan}).ends_with("Content-Length: 2\r\nConnection: close\r\n\r\n{}"));
}

TEST(ResponseBytes, WholeNumbersAreWrittenWithoutAFraction) {
    struct Case {
        double value;
        std::string text;
    } cases[] = {{780.0, "780"},
                 {0.0, "0"},
                 {-0.0, "0"},
                 {0.5, "0.5"},
                 {1e15, "1000000000000000"},
                 {2.5e-7, "2.5e-07"},
                 {1e300, "1e+300"}};
    for (const auto& c : cases) {
        std::string bytes = responseBytes({200, Json{{"rule", {{"down", c.value}}}}});
        std::string body = bytes.substr(bytes.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, "{\n  \"rule\": {\n    \"down\": " + c.text + "\n  }\n}") << c.value;
    }
}
