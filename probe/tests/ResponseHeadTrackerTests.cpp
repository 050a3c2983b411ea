#include <gtest/gtest.h>

#include "ResponseHeadTracker.h"

namespace tardigon {
namespace {

// Feeds header lines as libcurl hands them over and cuts the stream into hops.
std::vector<std::pair<std::optional<int>, HeaderFields>>
hops(const std::vector<std::string>& lines) {
    ResponseHeadTracker tracker;
    std::vector<std::pair<std::optional<int>, HeaderFields>> result;
    for (const auto& line : lines) {
        if (tracker.beginsNextHop(line)) {
            result.emplace_back(tracker.status(), tracker.headers());
            tracker.reset();
        }
        tracker.feed(line);
    }
    result.emplace_back(tracker.status(), tracker.headers());
    return result;
}

TEST(ResponseHeadTrackerTests, FollowedRedirectsAreSeparateHops) {
    auto result = hops({"HTTP/1.1 301 Moved Permanently\r\n", "Location: /b\r\n", "\r\n",
                        "HTTP/1.1 302 Found\r\n", "Location: /c\r\n", "\r\n", "HTTP/2 200\r\n",
                        "content-type: text/plain\r\n", "\r\n"});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].first, 301);
    EXPECT_EQ(result[0].second, (HeaderFields{{"Location", "/b"}}));
    EXPECT_EQ(result[1].first, 302);
    EXPECT_EQ(result[2].first, 200);
    EXPECT_EQ(result[2].second, (HeaderFields{{"content-type", "text/plain"}}));
}

TEST(ResponseHeadTrackerTests, InformationalHeadsAreNoHops) {
    auto result = hops({"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
                        "X-A:  spaced value \r\n", "\r\n"});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].first, 201);
    EXPECT_EQ(result[0].second, (HeaderFields{{"X-A", "spaced value"}}));
}

TEST(ResponseHeadTrackerTests, StatusLines) {
    EXPECT_EQ(ResponseHeadTracker::statusOfLine("HTTP/1.0 404 Not Found\r\n"), 404);
    EXPECT_EQ(ResponseHeadTracker::statusOfLine("HTTP/2 200 \r\n"), 200);
    EXPECT_EQ(ResponseHeadTracker::statusOfLine("HTTP/3 204\r\n"), 204);
    EXPECT_FALSE(ResponseHeadTracker::statusOfLine("HTTP/1.1 20\r\n"));
    EXPECT_FALSE(ResponseHeadTracker::statusOfLine("HTTP/1.1 2000\r\n"));
    EXPECT_FALSE(ResponseHeadTracker::statusOfLine("X-HTTP/1.1 200\r\n"));
    EXPECT_FALSE(ResponseHeadTracker::statusOfLine("Http-Thing: 1\r\n"));
}

} // namespace
} // namespace tardigon
