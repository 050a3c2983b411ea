#include "viewmodels/requests/RequestText.h"

#include <gtest/gtest.h>

#include <limits>

namespace tardigon::request_text_tests {
namespace {

TEST(MethodBadgeColor, KnownMethodsInAnyCaseElseGray) {
    const std::pair<const char*, SemanticColor> cases[] = {
        {"GET", SemanticColor::systemBlue},     {"get", SemanticColor::systemBlue},
        {"post", SemanticColor::systemGreen},   {"PUT", SemanticColor::systemOrange},
        {"Patch", SemanticColor::systemOrange}, {"DELETE", SemanticColor::systemRed},
        {"HEAD", SemanticColor::systemGray},    {"OPTIONS", SemanticColor::systemGray},
        {"", SemanticColor::systemGray},
    };
    for (const auto& [method, color] : cases)
        EXPECT_EQ(methodBadgeColor(method), color) << method;
}

RequestEvent finished() {
    RequestEvent e;
    e.id = "1";
    e.method = "GET";
    e.url = "https://example.com/";
    e.state = RequestEvent::State::finished;
    return e;
}

TEST(StatusBadge, FirstMatchingRuleWins) {
    struct Case {
        const char* name;
        RequestEvent event;
        BadgeText badge;
    };
    auto with = [](auto change) {
        RequestEvent e = finished();
        change(e);
        return e;
    };
    const Case cases[] = {
        {"mocked with status",
         with([](RequestEvent& e) {
             e.injected = "Mocked";
             e.status = 200;
         }),
         {"200 OK · mocked", SemanticColor::systemPurple}},
        {"mocked without status",
         with([](RequestEvent& e) { e.injected = "Mocked"; }),
         {"Mocked · injected", SemanticColor::systemOrange}},
        {"injected failure beats pending and errors",
         with([](RequestEvent& e) {
             e.injected = "Offline";
             e.state = RequestEvent::State::started;
             e.errorCode = -1009;
         }),
         {"Offline · injected", SemanticColor::systemOrange}},
        {"pending",
         with([](RequestEvent& e) { e.state = RequestEvent::State::started; }),
         {"Pending", SemanticColor::systemGray}},
        {"cancelled",
         with([](RequestEvent& e) {
             e.errorCode = -999;
             e.error = "cancelled";
         }),
         {"cancelled", SemanticColor::systemGray}},
        {"cancelled without text",
         with([](RequestEvent& e) { e.errorCode = -999; }),
         {"URLError -999", SemanticColor::systemGray}},
        {"error of 32 characters",
         with([](RequestEvent& e) {
             e.errorCode = -1001;
             e.error = std::string(32, 'x');
         }),
         {std::string(32, 'x'), SemanticColor::systemRed}},
        {"error of 33 characters",
         with([](RequestEvent& e) {
             e.errorCode = -1001;
             e.error = std::string(33, 'x');
         }),
         {"URLError -1001", SemanticColor::systemRed}},
        // 32 characters of two bytes each: characters count, not bytes.
        {"error of 32 wide characters",
         with([](RequestEvent& e) {
             e.errorCode = -1;
             e.error = std::string(32 * 2, ' ');
             for (std::size_t i = 0; i < 32; ++i)
                 e.error->replace(i * 2, 2, "é");
         }),
         {[] {
              std::string s;
              for (int i = 0; i < 32; ++i)
                  s += "é";
              return s;
          }(),
          SemanticColor::systemRed}},
        {"done", finished(), {"Done", SemanticColor::systemGray}},
        {"204",
         with([](RequestEvent& e) { e.status = 204; }),
         {"204 No Content", SemanticColor::systemGreen}},
        {"304",
         with([](RequestEvent& e) { e.status = 304; }),
         {"304 Not Modified", SemanticColor::systemGray}},
        {"404",
         with([](RequestEvent& e) { e.status = 404; }),
         {"404 Not Found", SemanticColor::systemRed}},
        {"101", with([](RequestEvent& e) { e.status = 101; }), {"101", SemanticColor::systemRed}},
        {"299", with([](RequestEvent& e) { e.status = 299; }), {"299", SemanticColor::systemGreen}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusBadge(c.event), c.badge) << c.name;
}

TEST(QueryPairs, SplitsTheRawQueryThenReadsPlusAsSpaceThenDecodes) {
    using Pairs = std::vector<NamePair>;
    const std::pair<const char*, Pairs> cases[] = {
        {"https://x.test/?a=1&a=2&b", {{"a", "1"}, {"a", "2"}, {"b", ""}}},
        {"https://x.test/p?q=hello+world%21", {{"q", "hello world!"}}},
        // An escaped plus is a plus, not a space.
        {"https://x.test/?sum=1%2B1&a+b=c%2bd", {{"sum", "1+1"}, {"a b", "c+d"}}},
        // Escapes that do not decode (not UTF-8) keep the text with "+" already read as a space.
        {"https://x.test/?q=a+%FF&r=%C3", {{"q", "a %FF"}, {"r", "%C3"}}},
        {"https://x.test/?k=a=b&&=v", {{"k", "a=b"}, {"", "v"}}},
        {"https://x.test/?x=%E2%9C%93#frag", {{"x", "✓"}}},
        {"https://x.test/path", {}},
        {"https://x.test/?", {}},
        {"not a url", {}},
    };
    for (const auto& [url, pairs] : cases)
        EXPECT_EQ(queryPairs(url), pairs) << url;
}

TEST(DurationText, SecondsFromOneUpElseTruncatedMillisecondsAndDashForNonsense) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.00 s"},     {0.9999, "999 ms"}, {0.0, "0 ms"},      {0.0005, "0 ms"},
        {12.345, "12.35 s"}, {nan, "—"},         {inf, "—"},         {-inf, "—"},
        {1e300, "—"},        {-1e300, "—"},      {-0.25, "-250 ms"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(durationText(seconds), text) << seconds;
}

TEST(MetaLine, DurationSizeAndStartTimeJoinedWithDots) {
    RequestEvent e = finished();
    EXPECT_EQ(metaLine(e, "10:42"), "10:42");
    e.duration = 0.25;
    e.bytesReceived = 2048;
    EXPECT_EQ(metaLine(e, "10:42"), "250 ms · 2 KB · 10:42");
    e.duration = std::numeric_limits<double>::quiet_NaN();
    e.bytesReceived.reset();
    EXPECT_EQ(metaLine(e, "10:42"), "— · 10:42");
    e.cutNote = "Cut to fit the log: the URL (3.0 MB)";
    EXPECT_EQ(metaLine(e, "10:42"), "— · 10:42 · Cut to fit the log: the URL (3.0 MB)");
}

TEST(BadgeWidth, LabelRoundedUpPlusTwelve) {
    EXPECT_EQ(badgeWidth(0), 12);
    EXPECT_EQ(badgeWidth(20.2), 33);
    EXPECT_EQ(badgeWidth(std::numeric_limits<double>::quiet_NaN()), 12);
}

} // namespace
} // namespace tardigon::request_text_tests
