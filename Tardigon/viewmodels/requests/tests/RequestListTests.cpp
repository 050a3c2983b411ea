#include "viewmodels/requests/RequestList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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

namespace tardigon {
namespace {

// One listed event of a refilter case: "b2+" is id b (arriving second), started at 2, passing
// the filter; a "*" marks a new object for an id the old listing had (a replaced report).
struct ListedEvent {
    char id = 0;
    double startedAt = 0;
    bool matches = false;
};
using Listed = std::vector<std::shared_ptr<const ListedEvent>>;

Listed listed(const std::vector<std::string>& tokens, const Listed& before = {}) {
    Listed out;
    for (const std::string& token : tokens) {
        const bool replaced = token.find('*') != std::string::npos;
        const char id = token[0];
        auto old = std::find_if(before.begin(), before.end(), [&](auto& e) { return e->id == id; });
        if (old != before.end() && !replaced) {
            out.push_back(*old); // unchanged: the same object
            continue;
        }
        out.push_back(std::make_shared<const ListedEvent>(
            ListedEvent{id, std::stod(token.substr(1)), token.find('+') != std::string::npos}));
    }
    return out;
}

// The log's order: the newest start first; of equal starts the later arrival first.
bool ahead(const ListedEvent& a, const ListedEvent& b) {
    return a.startedAt != b.startedAt ? a.startedAt > b.startedAt : a.id > b.id;
}

TEST(RefilterRows, GivesTheRowsOfAFullFilterAndTheChangesThatLeadThere) {
    struct Case {
        const char* name;
        std::vector<std::string> before, after;
    } cases[] = {
        {"a new request at the front", {"c3+", "b2", "a1+"}, {"d4+", "c3+", "b2", "a1+"}},
        {"a new request that does not match", {"b2+", "a1"}, {"c3", "b2+", "a1"}},
        {"a replaced report now matches", {"b2", "a1+"}, {"b2*+", "a1+"}},
        {"a replaced report no longer matches", {"b2+", "a1+"}, {"b2*", "a1+"}},
        {"a replaced report moves", {"c3+", "b2+", "a1+"}, {"b5*+", "c3+", "a1+"}},
        {"a replaced report moves back", {"c3+", "b2+", "a1+"}, {"c3+", "a1+", "b0*+"}},
        {"the oldest trimmed", {"c3+", "b2+", "a1+"}, {"d4+", "c3+", "b2+"}},
        {"one app cleared", {"c3+", "b2+", "a1+"}, {"c3+", "a1+"}},
        {"everything cleared", {"b2+", "a1+"}, {}},
        {"from an empty log", {}, {"b2+", "a1"}},
        {"equal starts", {"b2+", "a2+"}, {"c2+", "b2+", "a2*"}},
        {"a replaced report beside a new one of the same start",
         {"b2+", "a1"},
         {"c2+", "b2*", "a1"}},
        {"nothing changed", {"c3+", "b2", "a1+"}, {"c3+", "b2", "a1+"}},
        {"a burst", {"c3+", "b2+", "a1+"}, {"h8+", "g7", "f6+", "e5+", "c3*", "b2+", "a1*+"}},
    };
    for (const Case& c : cases) {
        const Listed before = listed(c.before);
        const Listed after = listed(c.after, before);
        std::vector<std::size_t> rowsBefore;
        for (std::size_t i = 0; i < before.size(); ++i)
            if (before[i]->matches)
                rowsBefore.push_back(i);
        int asked = 0;
        RefilterInput in;
        in.beforeCount = before.size();
        in.rowsBefore = rowsBefore;
        in.afterCount = after.size();
        in.same = [&](std::size_t i, std::size_t k) { return before[i] == after[k]; };
        in.ahead = [&](std::size_t i, std::size_t k) { return ahead(*before[i], *after[k]); };
        in.matches = [&](std::size_t k) {
            ++asked;
            return after[k]->matches;
        };
        const RowChanges changes = refilterRows(in);

        std::vector<std::size_t> full;
        int changed = 0;
        for (std::size_t k = 0; k < after.size(); ++k) {
            if (after[k]->matches)
                full.push_back(k);
            if (std::find(before.begin(), before.end(), after[k]) == before.end())
                ++changed;
        }
        EXPECT_EQ(changes.rows, full) << c.name;
        EXPECT_EQ(asked, changed) << c.name << ": only new and replaced requests are matched";

        // Removing and inserting as told turns the old rows into the new ones.
        Listed rows;
        for (std::size_t i : rowsBefore)
            rows.push_back(before[i]);
        for (auto r = changes.removed.rbegin(); r != changes.removed.rend(); ++r)
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*r));
        for (std::size_t position : changes.inserted)
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(position),
                        after[changes.rows[position]]);
        Listed expected;
        for (std::size_t k : full)
            expected.push_back(after[k]);
        EXPECT_EQ(rows, expected) << c.name;
    }
}

} // namespace
} // namespace tardigon
