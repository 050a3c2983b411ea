#include "viewmodels/common/TextBounds.h"
#include "viewmodels/connections/ActivityFormatting.h"

#include "viewmodels/connections/tests/ConnectionFixtures.h"

#include <gtest/gtest.h>

#include <limits>

namespace tardigon {
namespace {

using namespace fixtures;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(DurationTexts, EveryStepAndBoundaryAndValuesThatFitNoInteger) {
    struct Case {
        std::string (*function)(double);
        const char* name;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {connectionDurationText, "connection", 59.9, "59 s"},
        {connectionDurationText, "connection", 60, "1 min"},
        {connectionDurationText, "connection", 3599, "59 min"},
        {connectionDurationText, "connection", 3600, "1.0 h"},
        {connectionDurationText, "connection", 5400, "1.5 h"},
        {connectionDurationText, "connection", nan, "—"},
        {connectionDurationText, "connection", 1e300, "—"},
        {connectionDurationText, "connection", -inf, "—"},
        {timingText, "timing", 0.0004, "0 ms"},
        {timingText, "timing", 0.0125, "13 ms"},
        {timingText, "timing", 0.0126, "13 ms"},
        {timingText, "timing", 0.9996, "1000 ms"},
        {timingText, "timing", 1, "1.00 s"},
        {timingText, "timing", nan, "—"},
        {timingText, "timing", 1e300, "—"},
        {shortDurationText, "short", 59.9, "59 s"},
        {shortDurationText, "short", 7200, "120 min"},
        {shortDurationText, "short", 5.5e20, "9166666666666667008 min"},
        {shortDurationText, "short", 6e20, "—"},
        {shortDurationText, "short", nan, "—"},
        {shortDurationText, "short", inf, "—"},
        {requestElapsedText, "elapsed", 0.9999, "999 ms"},
        {requestElapsedText, "elapsed", 0, "0 ms"},
        {requestElapsedText, "elapsed", 1, "1.0 s"},
        {requestElapsedText, "elapsed", nan, "—"},
        {requestElapsedText, "elapsed", 1e300, "—"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.function(c.seconds), c.text) << c.name << " " << c.seconds;
}

TEST(ByteCount, ClampsUnsignedCountsBeyondTheSignedRange) {
    EXPECT_EQ(byteCount(0), "0 KB");
    EXPECT_EQ(byteCount(2048), "2 KB");
    EXPECT_EQ(byteCount(std::numeric_limits<std::uint64_t>::max()),
              byteCount(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    EXPECT_NE(byteCount(std::numeric_limits<std::uint64_t>::max()), "0 KB");
}

TEST(PathAndQuery, DecodesPathAndQueryAndLeavesNonURLsAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example", "/"},      {"https://h.example/a/b?x=1", "/a/b?x=1"},
        {"https://h.example/a?", "/a?"}, {"https://h.example/a%20b?q=%C3%A9#frag", "/a b?q=é"},
        {"not a url", "not a url"},      {"/relative/path", "/relative/path"},
    };
    for (const auto& [url, text] : cases)
        EXPECT_EQ(pathAndQuery(url), text) << url;
}

TEST(RequestStatusCell, FirstApplyingRuleGivesTextAndColour) {
    auto make = [](auto change) {
        auto event = request("1", "https://h/p", std::nullopt);
        change(event);
        return requestStatusCell(event);
    };
    struct Case {
        const char* what;
        ColoredText cell;
        ColoredText expected;
    };
    const Case cases[] = {
        {"mocked 201",
         make([](auto& e) {
             e.injected = "Mocked";
             e.status = 201;
         }),
         {"201 Created (mocked)", SemanticColor::systemPurple}},
        {"mocked without status",
         make([](auto& e) { e.injected = "Mocked"; }),
         {"Mocked (injected)", SemanticColor::systemOrange}},
        {"injected",
         make([](auto& e) { e.injected = "Status 503"; }),
         {"Status 503 (injected)", SemanticColor::systemOrange}},
        {"pending",
         make([](auto& e) { e.state = RequestEvent::State::started; }),
         {"Pending…", SemanticColor::secondaryLabel}},
        {"cancelled",
         make([](auto& e) { e.errorCode = -999; }),
         {"Cancelled", SemanticColor::secondaryLabel}},
        {"offline",
         make([](auto& e) { e.errorCode = -1009; }),
         {"Offline", SemanticColor::systemRed}},
        {"unnamed error",
         make([](auto& e) { e.errorCode = -1; }),
         {"Error -1", SemanticColor::systemRed}},
        {"done", make([](auto&) {}), {"Done", SemanticColor::label}},
        {"200", make([](auto& e) { e.status = 200; }), {"200 OK", SemanticColor::systemGreen}},
        {"304",
         make([](auto& e) { e.status = 304; }),
         {"304 Not Modified", SemanticColor::secondaryLabel}},
        {"418", make([](auto& e) { e.status = 418; }), {"418", SemanticColor::systemRed}},
        {"101",
         make([](auto& e) { e.status = 101; }),
         {RequestEvent::statusText(101), SemanticColor::systemRed}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cell, c.expected) << c.what;
}

TEST(ConnectionCells, TextsTooltipsAndColoursByColumn) {
    using C = ConnectionColumn;
    auto open = connection("api.example", "443");
    open.bytesUploaded = 3 * 1024;
    auto bare = connection("10.0.0.1", "", Transport::udp);
    auto refused = closed(connection("x.example", "80"), "Refused", true);
    refused.bytesDownloaded = 1024;
    auto done = closed(connection("y.example", "80"), "Closed", false);
    auto lookup = dnsLookup("10.0.0.53", "api.example");
    struct Case {
        const char* what;
        CellText cell;
        CellText expected;
    };
    const Case cases[] = {
        {"host and port",
         connectionCell(C::host, open),
         {"api.example:443", "api.example:443", SemanticColor::label}},
        {"bare host",
         connectionCell(C::host, bare),
         {"10.0.0.1", "10.0.0.1", SemanticColor::label}},
        {"dns name",
         connectionCell(C::host, lookup),
         {"api.example", "api.example", SemanticColor::label}},
        {"dns kind",
         connectionCell(C::transport, lookup),
         {"DNS", "A DNS lookup to 10.0.0.53", SemanticColor::label}},
        {"no bytes", connectionCell(C::download, open), {"—", std::nullopt, SemanticColor::label}},
        {"bytes", connectionCell(C::upload, open), {"3 KB", std::nullopt, SemanticColor::label}},
        {"open",
         connectionCell(C::status, open),
         {"Open", std::nullopt, SemanticColor::systemGreen}},
        {"failed",
         connectionCell(C::status, refused),
         {"Refused", "Refused", SemanticColor::systemOrange}},
        {"closed",
         connectionCell(C::status, done),
         {"Closed", "Closed", SemanticColor::secondaryLabel}},
        {"closed row",
         connectionCell(C::download, refused),
         {"1 KB", std::nullopt, SemanticColor::secondaryLabel}},
        {"other column", connectionCell(C::method, open), {"", std::nullopt, SemanticColor::label}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cell, c.expected) << c.what;
}

TEST(HostCells, CountsOpenConnectionsAndLastSeen) {
    using C = ConnectionColumn;
    auto idle = host("api.example", 3);
    idle.lastSeenAgo = 75;
    auto busy = host("api.example", 3, 1);
    auto failing = host("cdn.example", 5, 2, 4);
    EXPECT_EQ(hostCell(C::count, idle).text, "3");
    EXPECT_EQ(hostCell(C::lastSeen, idle).text, "1 min ago");
    EXPECT_EQ(hostCell(C::count, busy).text, "3 (1 open)");
    EXPECT_EQ(hostCell(C::lastSeen, busy).text, "Now");
    EXPECT_EQ(hostCell(C::failed, idle),
              (CellText{"—", std::nullopt, SemanticColor::secondaryLabel}));
    EXPECT_EQ(hostCell(C::failed, failing),
              (CellText{"4", std::nullopt, SemanticColor::systemOrange}));
    EXPECT_EQ(hostCell(C::host, idle),
              (CellText{"api.example", "api.example", SemanticColor::label}));
}

TEST(RequestCells, PathMethodElapsedAndSize) {
    using C = ConnectionColumn;
    auto event = request("1", "https://h.example/a/b?x=1", 404, "post");
    event.error = "Not found here";
    event.bytesReceived = 0;
    auto pending = request("2", "https://h.example", std::nullopt);
    pending.state = RequestEvent::State::started;
    pending.duration.reset();
    pending.bytesReceived = 2048;
    EXPECT_EQ(requestCell(C::method, event).text, "POST");
    EXPECT_EQ(requestCell(C::url, event),
              (CellText{"/a/b?x=1", "https://h.example/a/b?x=1", SemanticColor::label}));
    EXPECT_EQ(requestCell(C::response, event),
              (CellText{"404 Not Found", "Not found here", SemanticColor::systemRed}));
    EXPECT_EQ(requestCell(C::elapsed, event).text, "250 ms");
    EXPECT_EQ(requestCell(C::size, event).text, "—");
    EXPECT_EQ(requestCell(C::elapsed, pending),
              (CellText{"…", std::nullopt, SemanticColor::secondaryLabel}));
    EXPECT_EQ(requestCell(C::size, pending).text, "2 KB");
    EXPECT_EQ(requestCell(C::response, pending).toolTip, "Pending…");

    // A 3 MB URL gives the row its start only, never megabytes to lay out.
    const auto huge = request("3", "https://h.example/" + std::string(3'000'000, 'a'), 200);
    const CellText url = requestCell(C::url, huge);
    EXPECT_LE(url.text.size(), lineTextLimit);
    EXPECT_EQ(url.text.substr(0, 4), "/aaa");
    ASSERT_TRUE(url.toolTip);
    EXPECT_LE(url.toolTip->size(), lineTextLimit);
}

TEST(Columns, IdentifiersRoundTripAndUnknownOnesGiveNone) {
    for (auto column : allConnectionColumns)
        EXPECT_EQ(columnFromIdentifier(columnIdentifier(column)), column);
    EXPECT_EQ(columnFromIdentifier("Host"), std::nullopt);
    EXPECT_EQ(columnTitle(ConnectionColumn::failed), "Refused or Cut");
    EXPECT_TRUE(columnIsNumeric(ConnectionColumn::lastSeen));
    EXPECT_FALSE(columnIsNumeric(ConnectionColumn::response));
}

TEST(KindBadgeColor, EachKind) {
    EXPECT_EQ(kindBadgeColor("DNS"), SemanticColor::systemPurple);
    EXPECT_EQ(kindBadgeColor("HTTPS"), SemanticColor::systemGreen);
    EXPECT_EQ(kindBadgeColor("HTTP"), SemanticColor::systemOrange);
    EXPECT_EQ(kindBadgeColor("QUIC"), SemanticColor::systemTeal);
    EXPECT_EQ(kindBadgeColor("TCP"), SemanticColor::systemGray);
    EXPECT_EQ(kindBadgeColor("UDP"), SemanticColor::systemGray);
}

} // namespace
} // namespace tardigon
