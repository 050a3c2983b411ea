#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "StandInResponse.h"

namespace tardigon {
namespace {

using nlohmann::json;

TEST(StandInResponseTests, StatusReplyIsExactlyTheFailureHead) {
    EXPECT_EQ(statusResponse(503), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                   "X-Tardigon: endpoint-failure\r\n\r\n");
    EXPECT_EQ(statusResponse(599), "HTTP/1.1 599 \r\nContent-Length: 0\r\n"
                                   "X-Tardigon: endpoint-failure\r\n\r\n");
    EXPECT_TRUE(statusResponse(1000).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(statusResponse(-5).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(StandInResponseTests, MockStatusOutsideStatusCodesIsOk) {
    struct Case {
        json mock;
        int status;
    } cases[] = {
        {json::object(), 200},     {{{"status", 201}}, 201},   {{{"status", 404.9}}, 404},
        {{{"status", 0}}, 200},    {{{"status", 99}}, 200},    {{{"status", 1000}}, 200},
        {{{"status", -200}}, 200}, {{{"status", 1e300}}, 200}, {{{"status", "503"}}, 200},
        {json::array(), 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mockStatus(c.mock), c.status) << c.mock.dump();
}

TEST(StandInResponseTests, MockHeadersCannotSplitTheResponse) {
    json mock = {{"status", 0},
                 {"body", "hé"},
                 {"headers",
                  {{"Content-Length", "99"},
                   {"X-Tardigon", "forged"},
                   {"Transfer-Encoding", "chunked"},
                   {"X-Number", 5},
                   {"X-Fine", "a b\tc"},
                   {"X-Split", "a\r\nSet-Cookie: evil=1"},
                   {"X-Lf", "a\nb"},
                   {"X-Nul", std::string("a\0b", 3)},
                   {"Bad Name", "x"},
                   {"Bad:Name", "x"},
                   {"", "x"},
                   {"X-Injected\r\nEvil", "x"}}}};
    EXPECT_EQ(mockResponse(mock), "HTTP/1.1 200 OK\r\nX-Fine: a b\tc\r\n"
                                  "Content-Length: 3\r\nX-Tardigon: mock\r\n\r\nhé");
}

TEST(StandInResponseTests, MockWithoutBodyOrHeaders) {
    EXPECT_EQ(mockResponse(json::object()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Tardigon: mock\r\n\r\n");
    EXPECT_EQ(mockResponse({{"body", 12}, {"headers", "x"}}),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Tardigon: mock\r\n\r\n");
}

TEST(StandInResponseTests, DeadlinesSaturate) {
    using namespace std::chrono;
    auto now = steady_clock::now();
    EXPECT_EQ(deadlineAfter(now, 0), now);
    EXPECT_EQ(deadlineAfter(now, -3), now);
    EXPECT_EQ(deadlineAfter(now, std::nan("")), now);
    EXPECT_EQ(deadlineAfter(now, 2.5), now + milliseconds(2500));
    for (double huge : {1e300, 1e12, std::numeric_limits<double>::infinity()})
        EXPECT_EQ(deadlineAfter(now, huge), steady_clock::time_point::max()) << huge;
}

} // namespace
} // namespace tardigon
