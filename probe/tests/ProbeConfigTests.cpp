#include <gtest/gtest.h>

#include "ProbeConfig.h"

namespace tardigon {
namespace {

using nlohmann::json;

TEST(ProbeConfigTests, UnusableRepliesChangeNothing) {
    struct Case {
        long status;
        const char* body;
    } cases[] = {
        {200, R"({"offline": true})"}, // no failures: the offline flag is not taken
        {200, R"({"failures": {}, "offline": true})"},
        {500, R"({"failures": [], "offline": true})"},
        {200, "not json"},
        {200, "[]"},
        {200, ""},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(readConfigReply(c.status, c.body)) << c.status << " " << c.body;
}

// A reply under the read limit that nests deeper than the core allows is refused, not copied
// down the stack; one at the limit is still read.
TEST(ProbeConfigTests, DeepNestingIsRefused) {
    auto nested = [](int depth) {
        return R"({"failures": [{"pattern": "x", "kind": "mock", "mock": )" +
               std::string(depth, '[') + std::string(depth, ']') + "}]}";
    };
    EXPECT_FALSE(readConfigReply(200, nested(120'000)));
    EXPECT_FALSE(readConfigReply(200, nested(600)));
    EXPECT_TRUE(readConfigReply(200, nested(500)));
}

TEST(ProbeConfigTests, EmptyFailureListClearsEverything) {
    auto update = readConfigReply(200, R"({"failures": [], "offline": false})");
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->failures.empty());
    EXPECT_FALSE(update->offline);
}

TEST(ProbeConfigTests, FailuresAreReadLeniently) {
    auto update = readConfigReply(200, R"({"failures": [
        {"pattern": "example.test/a", "kind": "delay", "value": "2.5s", "mock": 3},
        {"kind": 7, "value": [1]},
        "not an object",
        {"pattern": "x", "kind": "mock", "value": true, "mock": {"status": 201}, "extra": 1}
    ], "offline": 1})");
    ASSERT_TRUE(update);
    ASSERT_EQ(update->failures.size(), 3u);
    EXPECT_EQ(update->failures[0], (ProbeEndpointFailure{"example.test/a", "delay", 2.5, json()}));
    EXPECT_EQ(update->failures[1], (ProbeEndpointFailure{"", "", 0, json()}));
    EXPECT_EQ(update->failures[2], (ProbeEndpointFailure{"x", "mock", 1, json{{"status", 201}}}));
    EXPECT_TRUE(update->offline);
}

TEST(ProbeConfigTests, OfflineTruthiness) {
    struct Case {
        const char* value;
        bool offline;
    } cases[] = {
        {"true", true},      {"1", true},     {"-2", true},  {"0.5", true},
        {"false", false},    {"null", false}, {"0", false},  {"0.0", false},
        {"\"true\"", false}, {"[1]", false},  {"{}", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTruthy(json::parse(c.value)), c.offline) << c.value;
    EXPECT_FALSE(readConfigReply(200, R"({"failures": []})")->offline);
}

TEST(ProbeConfigTests, ReportPortIsConvertedAsAtoiDoes) {
    struct Case {
        const char* value;
        int port;
    } cases[] = {
        {nullptr, 47301},   {"48000", 48000}, {"48000abc", 48000}, {"1", 1}, {"65535", 65535},
        {" +48000", 48000}, {"0", 0},         {"abc", 0},          {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reportPortFrom(c.value), c.port) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(isReportPort(reportPortFrom(c.value)), c.port != 0);
    }
    // Out of range or negative: no port, never a wrapped one.
    for (const char* value : {"65536", "-5", "-0x", "99999999999999999999"})
        EXPECT_FALSE(isReportPort(reportPortFrom(value))) << value;
}

TEST(ProbeConfigTests, MatchingFollowsTheApplicationsRule) {
    std::vector<ProbeEndpointFailure> failures = {
        {"", "status", 500, json()},
        {"192.0.2.10/*/feed", "status", 501, json()},
        {"192.0.2.10/shop", "status", 502, json()},
        {"  Feed ", "status", 503, json()},
        {"\u00A0\u00C4PFEL", "status", 504, json()},
        {"stra\u1E9Ee", "status", 505, json()},
        {"example.test/*/\u00D6L", "status", 506, json()},
    };
    struct Case {
        const char* url;
        std::optional<double> value;
    } cases[] = {
        {"https://192.0.2.10/SHOP/feed?x=1", 502},  // substring, any letter case
        {"https://192.0.2.10/shop/feed", 501},      // the earlier entry wins
        {"https://192.0.2.10/shop/feed/more", 502}, // a wildcard must cover the whole URL
        {"http://example.test/FEED", 503},          // trimmed pattern
        {"example.test/feed", 503},                 // no scheme: matched whole
        {"https://example.test/other", std::nullopt},
        // Beyond ASCII: full Unicode case mapping, on both sides, and Unicode spaces trimmed.
        {"https://example.test/\u00E4pfel", 504},
        {"https://example.test/STRA\u00DFE", 505}, // U+1E9E lowers to U+00DF
        {"https://example.test/a/\u00F6l", 506},
        {"https://example.test/apfel", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* found = failureMatching(failures, c.url);
        ASSERT_EQ(found != nullptr, c.value.has_value()) << c.url;
        if (found) {
            EXPECT_EQ(found->value, *c.value) << c.url;
        }
    }
}

} // namespace
} // namespace tardigon
