#include <gtest/gtest.h>

#include "ReportHTTP.h"

namespace tardigon {
namespace {

using State = ReplyProgress::State;

TEST(ReportHTTPTests, RepliesAreReadWhenCompleteAndOnlyThen) {
    struct Case {
        const char* bytes;
        bool closed;
        State state;
        long status;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, State::done, 200, "{}"},
        {"HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\n{}xx", false, State::done, 200, "{}"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", false, State::needMore, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", true, State::error, 0, ""},
        {"HTTP/1.0 500 Oops\r\n\r\nabc", false, State::needMore, 0, ""},
        {"HTTP/1.0 500 Oops\r\n\r\nabc", true, State::done, 500, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Le", false, State::needMore, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Le", true, State::error, 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true,
         State::error, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", true, State::error,
         0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, State::error, 0, ""},
        {"HTTP/1.1 2x0 OK\r\n\r\n", true, State::error, 0, ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", true, State::error, 0, ""},
        {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", true, State::error, 0, ""},
    };
    for (const auto& c : cases) {
        auto progress = readReportReply(c.bytes, c.closed, 1024);
        EXPECT_EQ(progress.state, c.state) << c.bytes;
        if (c.state == State::done) {
            EXPECT_EQ(progress.reply.status, c.status) << c.bytes;
            EXPECT_EQ(progress.reply.body, c.body) << c.bytes;
        }
    }
}

TEST(ReportHTTPTests, BodiesOverTheLimitAreRefused) {
    std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n";
    EXPECT_EQ(readReportReply(big, false, 1024).state, State::error); // refused before it comes
    std::string unframed = "HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'x');
    EXPECT_EQ(readReportReply(unframed, false, 1024).state, State::error);
    EXPECT_EQ(readReportReply(std::string(70'000, 'x'), false, 1024).state, State::error);
}

TEST(ReportHTTPTests, RequestsAreFramedForTheProbeServer) {
    std::string body = R"([{"id":"1"}])";
    EXPECT_EQ(reportRequest("POST", "/events", 47301, &body),
              "POST /events HTTP/1.1\r\nHost: 127.0.0.1:47301\r\nConnection: close\r\n"
              "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n" +
                  body);
    EXPECT_EQ(reportRequest("GET", "/config?bundle=a", 9, nullptr),
              "GET /config?bundle=a HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(percentEncoded("com.example App/ü&x=1~_-"), "com.example%20App%2F%C3%BC%26x%3D1~_-");
}

} // namespace
} // namespace tardigon
