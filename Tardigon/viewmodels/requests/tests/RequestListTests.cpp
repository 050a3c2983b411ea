#include "viewmodels/requests/RequestList.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

RequestEvent finished() {
    RequestEvent e;
    e.id = "1";
    e.state = RequestEvent::State::finished;
    e.url = "https://api.test/v1/items?page=2";
    return e;
}

TEST(RequestStatusCell, FirstMatchingRow) {
    auto with = [](auto change) {
        RequestEvent e = finished();
        change(e);
        return e;
    };
    const std::pair<RequestEvent, BadgeText> cases[] = {
        {with([](RequestEvent& e) { e.injected = "Mocked", e.status = 200; }),
         {"200", SemanticColor::systemPurple}},
        {with([](RequestEvent& e) { e.injected = "Status 503", e.status = 503; }),
         {"503", SemanticColor::systemOrange}},
        {with([](RequestEvent& e) { e.injected = "Offline"; }),
         {"Injected", SemanticColor::systemOrange}},
        {with([](RequestEvent& e) { e.state = RequestEvent::State::started; }),
         {"…", SemanticColor::secondaryLabel}},
        {with([](RequestEvent& e) { e.errorCode = -999; }),
         {"Cancelled", SemanticColor::secondaryLabel}},
        {with([](RequestEvent& e) { e.errorCode = -1009; }), {"Offline", SemanticColor::systemRed}},
        {with([](RequestEvent& e) { e.errorCode = -1; }), {"Error", SemanticColor::systemRed}},
        {finished(), {"Done", SemanticColor::label}},
        {with([](RequestEvent& e) { e.status = 404; }), {"404", SemanticColor::systemRed}},
        {with([](RequestEvent& e) { e.status = 302; }), {"302", SemanticColor::secondaryLabel}},
        {with([](RequestEvent& e) { e.status = 200; }), {"200", SemanticColor::systemGreen}},
    };
    for (const auto& [event, cell] : cases)
        EXPECT_EQ(inspectorStatusCell(event), cell) << cell.text;
}

TEST(RequestListTexts, TimePathHostCountAndEmptyTexts) {
    RequestEvent e = finished();
    EXPECT_EQ(requestTimeText(e), "…");
    const std::pair<double, const char*> times[] = {
        {0.9995, "999 ms"}, {1.0, "1.0 s"}, {1.55, "1.6 s"}, {std::nan(""), "—"}, {-1e300, "—"}};
    for (const auto& [d, text] : times) {
        e.duration = d;
        EXPECT_EQ(requestTimeText(e), text) << d;
    }
    EXPECT_EQ(requestPathText("https://api.test/v1/items?page=2"), "/v1/items?page=2");
    EXPECT_EQ(requestPathText("https://api.test"), "/");
    EXPECT_EQ(requestPathText("not a url"), "/");
    EXPECT_EQ(requestHostText("not a url"), "");
    EXPECT_EQ(requestHostText("https://api.test/x"), "api.test");

    EXPECT_EQ(requestCountText(0, 0, false, 0), "0 requests");
    EXPECT_EQ(requestCountText(1, 1, false, 1), "1 request · 1 failed");
    EXPECT_EQ(requestCountText(3, 40, true, 0), "3 of 40");
    EXPECT_EQ(requestCountText(12, 40, false, 2), "12 requests · 2 failed");
    EXPECT_EQ(emptyListText(true, "zzz"), "No matches for “zzz”");
    EXPECT_EQ(emptyListText(false, ""), noRequestsText);
}

TEST(RequestListTexts, SearchTokensAndExportTitle) {
    EXPECT_EQ(insertingSearchToken("  api \t", "is:failed"), "api is:failed");
    EXPECT_EQ(insertingSearchToken(" ", "is:failed"), "is:failed");
    EXPECT_EQ(exportTitle(""), "Requests");
    EXPECT_EQ(exportTitle("api"), "Requests matching api");
}

} // namespace
} // namespace tardigon
