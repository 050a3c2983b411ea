#include "viewmodels/connections/ConnectionListState.h"

#include "viewmodels/connections/tests/ConnectionFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tardigon::connection_list_state_tests {
namespace {

using namespace fixtures;
using Mode = ConnectionListMode;

std::vector<std::string> columnIDs(Mode mode) {
    std::vector<std::string> ids;
    for (auto column : columnsFor(mode))
        ids.emplace_back(columnIdentifier(column));
    return ids;
}

// A new list of the log's shared requests: the edits found by object identity turn the rows
// before into the rows after; a search in the list gives none (the rows are not the whole list).
TEST(ConnectionListRequests, EditsByIdentityRebuildTheNewList) {
    auto make = [](const char* id, double startedAt) {
        RequestEvent e = request(id, "https://a.example/" + std::string(id));
        e.startedAt = startedAt;
        return std::make_shared<const RequestEvent>(std::move(e));
    };
    auto a = make("a", 1), b = make("b", 2), c = make("c", 3), d = make("d", 4);
    auto b2 = make("b", 2); // b reported again
    ConnectionListState state;
    state.setModes({Mode::requests});
    state.updateRequests(std::make_shared<const SharedRequests>(SharedRequests{c, b, a}), "",
                         false);
    state.updateRequests(std::make_shared<const SharedRequests>(SharedRequests{d, c, b2}), "",
                         false);
    ASSERT_TRUE(state.requestEdits());
    std::vector<std::string> rows = {"c", "b", "a"};
    for (const RowRange& r : state.requestEdits()->edits.removals)
        rows.erase(rows.begin() + r.first, rows.begin() + r.first + r.count);
    for (const RowRange& r : state.requestEdits()->edits.insertions)
        for (int row = r.first; row < r.first + r.count; ++row)
            rows.insert(rows.begin() + row, state.requests()[static_cast<std::size_t>(row)]->id);
    EXPECT_EQ(rows, (std::vector<std::string>{"d", "c", "b"}));
    EXPECT_EQ(state.requestEdits()->fromVersion + 1, state.requestsVersion());

    state.setSearchText("d");
    EXPECT_FALSE(state.requestEdits());
    state.updateRequests(std::make_shared<const SharedRequests>(SharedRequests{d, c}), "", false);
    EXPECT_FALSE(state.requestEdits());
}

// Under traffic requests finish, or leave the log, at several places at once: each change has
// separate removed blocks, and its edits, applied in their order, must give the list a full
// rebuild would show.
TEST(ConnectionListRequests, EditsWithSeparateRemovedBlocksRebuildTheNewList) {
    auto make = [](std::string id, double startedAt) {
        RequestEvent e = request(id, "https://a.example/" + id);
        e.startedAt = startedAt;
        return std::make_shared<const RequestEvent>(std::move(e));
    };
    const SharedRequests before = {make("f", 6), make("e", 5), make("d", 4),
                                   make("c", 3), make("b", 2), make("a", 1)};
    auto kept = [&](const char* id) {
        for (const auto& r : before)
            if (r->id == id)
                return r;
        return SharedRequest();
    };
    // Each row by its id, marked when it is an object the list before did not have.
    auto names = [&](const SharedRequests& list) {
        std::string out;
        for (const auto& r : list)
            out +=
                r->id + (std::find(before.begin(), before.end(), r) == before.end() ? "' " : " ");
        return out;
    };
    struct Case {
        const char* name;
        SharedRequests after;
    };
    const Case cases[] = {
        {"two finish apart",
         {kept("f"), make("e", 5), kept("d"), kept("c"), make("b", 2), kept("a")}},
        {"two finish apart, one new on top",
         {make("g", 7), kept("f"), make("e", 5), kept("d"), kept("c"), make("b", 2), kept("a")}},
        {"one finishes, the oldest leaves the log",
         {kept("f"), kept("e"), make("d", 4), kept("c"), kept("b")}},
        {"three finish apart",
         {make("f", 6), kept("e"), make("d", 4), kept("c"), make("b", 2), kept("a")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionListState state;
        state.setModes({Mode::requests});
        state.updateRequests(std::make_shared<const SharedRequests>(before), "", false);
        state.updateRequests(std::make_shared<const SharedRequests>(c.after), "", false);
        ASSERT_TRUE(state.requestEdits());
        // The rows as the table holds them: the objects it was shown.
        SharedRequests rows = before;
        for (const RowRange& r : state.requestEdits()->edits.removals) {
            ASSERT_LE(r.first + r.count, static_cast<int>(rows.size())) << "past the end";
            rows.erase(rows.begin() + r.first, rows.begin() + r.first + r.count);
        }
        for (const RowRange& r : state.requestEdits()->edits.insertions) {
            ASSERT_LE(r.first, static_cast<int>(rows.size()));
            rows.insert(rows.begin() + r.first, c.after.begin() + r.first,
                        c.after.begin() + r.first + r.count);
        }
        EXPECT_EQ(names(rows), names(c.after));
    }
}

// The request log's changes since the list was made (a request reported again, requests gone at
// separate places, new ones on top and between, a change outside the rule's apps) move the rows
// in place, with and without a search: the rows become those a full update gives, the edits turn
// the table's rows into them, and the selected request is found where it went.
TEST(ConnectionListRequests, LogChangesMoveTheRowsAsAFullUpdateWould) {
    auto make = [](int n, double startedAt) {
        const std::string id = "r" + std::to_string(n);
        RequestEvent e =
            request(id, "https://a.example/" + std::string(n % 2 ? "odd/" : "even/") + id);
        e.startedAt = startedAt;
        return std::make_shared<const RequestEvent>(std::move(e));
    };
    std::map<RequestPosition, SharedRequest, NewestRequestFirst> log;
    for (int n = 0; n < 20; ++n)
        log[{double(n), std::uint64_t(n)}] = make(n, n);
    auto listed = [&] {
        std::pair<SharedRequests, std::vector<RequestPosition>> out;
        for (const auto& [position, request] : log) {
            out.first.push_back(request);
            out.second.push_back(position);
        }
        return out;
    };
    const auto [before, positions] = listed();
    std::vector<RequestChange> changes;
    auto change = [&](RequestPosition position, SharedRequest request) {
        if (request)
            log[position] = request;
        else
            log.erase(position);
        changes.push_back({position, request, nullptr});
    };
    change({17, 17}, make(17, 17)); // reported again
    change({16, 16}, nullptr);
    change({15, 15}, nullptr);
    change({8, 8}, nullptr);
    change({3, 3}, nullptr);
    change({30, 30}, make(30, 30));
    change({9.5, 31}, make(31, 9.5));
    changes.push_back({{12, 40}, nullptr, nullptr}); // another app's request, never listed
    std::sort(changes.begin(), changes.end(), [](const RequestChange& a, const RequestChange& b) {
        return NewestRequestFirst()(a.position, b.position);
    });
    const auto [after, positionsAfter] = listed();
    for (const std::string search : {"", "even"}) {
        SCOPED_TRACE(search);
        ConnectionListState state;
        state.setModes({Mode::requests});
        state.setSearchText(search);
        state.updateRequests(std::make_shared<const SharedRequests>(before), "", false, positions);
        const SharedRequests shown = state.requests();
        SharedRequests rows = shown; // as the table holds them
        auto rowOf = [&](const SharedRequests& list, const std::string& id) {
            for (std::size_t row = 0; row < list.size(); ++row)
                if (list[row]->id == id)
                    return static_cast<int>(row);
            return -1;
        };
        ASSERT_TRUE(state.changeRequests(changes, "", false));
        ConnectionListState full;
        full.setModes({Mode::requests});
        full.setSearchText(search);
        full.updateRequests(std::make_shared<const SharedRequests>(after), "", false);
        EXPECT_EQ(state.requests(), full.requests());
        EXPECT_EQ(state.allRequests(), after);

        ASSERT_TRUE(state.requestEdits());
        EXPECT_EQ(state.requestEdits()->fromVersion + 1, state.requestsVersion());
        for (const RowRange& r : state.requestEdits()->edits.removals) {
            ASSERT_LE(r.first + r.count, static_cast<int>(rows.size())) << "past the end";
            rows.erase(rows.begin() + r.first, rows.begin() + r.first + r.count);
        }
        for (const RowRange& r : state.requestEdits()->edits.insertions) {
            ASSERT_LE(r.first, static_cast<int>(rows.size()));
            rows.insert(rows.begin() + r.first, state.requests().begin() + r.first,
                        state.requests().begin() + r.first + r.count);
        }
        EXPECT_EQ(rows, state.requests());

        for (const std::string id : {"r12", "r17", "r16"})
            EXPECT_EQ(state.requestRowAfterUpdate(rowOf(shown, id), id).value_or(-1),
                      rowOf(state.requests(), id))
                << id;
    }
}

TEST(ConnectionListModes, ColumnsAndSearchTokensPerMode) {
    using V = std::vector<std::string>;
    EXPECT_EQ(columnIDs(Mode::connections),
              (V{"host", "transport", "download", "upload", "duration", "status"}));
    EXPECT_EQ(columnIDs(Mode::hosts),
              (V{"host", "count", "failed", "download", "upload", "lastSeen"}));
    EXPECT_EQ(columnIDs(Mode::requests), (V{"url", "method", "response", "elapsed", "size"}));

    auto tokens = [](Mode mode) {
        V items;
        for (const auto& token : searchTokens(mode))
            items.push_back(searchTokenItemTitle(token));
        return items;
    };
    EXPECT_EQ(tokens(Mode::hosts), tokens(Mode::connections));
    EXPECT_EQ(
        tokens(Mode::connections),
        (V{"DNS lookups    kind:dns", "HTTPS    kind:https", "QUIC    kind:quic", "Open    is:open",
           "Refused or cut off    is:failed", "Larger than 100 KB    larger-than:100k"}));
    EXPECT_EQ(
        tokens(Mode::requests),
        (V{"Failed    is:failed", "Mocked    is:mocked", "Pending    is:pending",
           "Client errors (4xx)    status:4xx", "Server errors (5xx)    status:5xx",
           "POST requests    method:POST", "JSON responses    type:json",
           "Slower than 1 second    slower-than:1s", "Larger than 100 KB    larger-than:100k"}));
    EXPECT_EQ(searchPlaceholder(Mode::requests), "Search URLs, headers and bodies");
    EXPECT_EQ(searchPlaceholder(Mode::hosts), "Search hosts, addresses and lookups");
}

TEST(ConnectionListSearch, InsertingTokensTrimsAndAppends) {
    EXPECT_EQ(insertSearchToken("", "kind:dns"), "kind:dns");
    EXPECT_EQ(insertSearchToken(" \t ", "kind:dns"), "kind:dns");
    EXPECT_EQ(insertSearchToken("kind:dns ", "is:open"), "kind:dns is:open");
    EXPECT_EQ(insertSearchToken("\tapi\t", "is:open"), "api is:open");
}

ConnectionActivity sampleActivity() {
    ConnectionActivity activity;
    activity.connections = {dnsLookup("10.0.0.53", "api.example"), tls("api.example"),
                            closed(connection("cdn.example", "80"), "Refused", true)};
    activity.hosts = {host("api.example"), host("cdn.example"),        host("static.cdn.example"),
                      host("10.0.0.53"),   host("Images.CDN.example"), host("mail.example"),
                      host("api2.example")};
    return activity;
}

TEST(ConnectionListSearch, HostsMatchOnlyByNameAndIgnoreOtherFields) {
    auto activity = sampleActivity();
    auto hosts = [&](const char* text) {
        std::vector<std::string> names;
        for (const auto& host : filteredActivity(SearchQuery(text), activity).hosts)
            names.push_back(host.host);
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(hosts("kind:dns").size(), 7u);
    EXPECT_EQ(hosts("kind:dns is:open port:1").size(), 7u);
    EXPECT_EQ(hosts("-cdn"), (V{"api.example", "10.0.0.53", "mail.example", "api2.example"}));
    EXPECT_EQ(hosts("host:api"), (V{"api.example", "api2.example"}));
    EXPECT_EQ(hosts("cdn -static"), (V{"cdn.example", "Images.CDN.example"}));

    auto connections = filteredActivity(SearchQuery("kind:dns"), activity).connections;
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].details.dns->name, "api.example");
}

struct ListStateTest : ::testing::Test {
    ConnectionListState state;
    void SetUp() override { state.updateActivity(sampleActivity(), "Nothing yet."); }
};

TEST_F(ListStateTest, NoMatchSummaryReadsZeroOfTotalAndDisablesExport) {
    ConnectionActivity twelve;
    for (int i = 0; i < 12; ++i)
        twelve.connections.push_back(tls("h" + std::to_string(i) + ".example"));
    state.updateActivity(twelve, "Nothing yet.");
    state.setSearchText("kind:dns");
    auto summary = state.summary();
    EXPECT_EQ(summary.countLine, "0 of 12");
    EXPECT_EQ(summary.emptyText, "No matches for “kind:dns”");
    EXPECT_TRUE(summary.emptyVisible);
    EXPECT_FALSE(summary.promptVisible);
    EXPECT_FALSE(summary.requestButtonsVisible);

    state.setModes({Mode::requests});
    state.updateRequests({request("1", "https://a.example/x"), request("2", "https://b.example")},
                         "No requests yet.", true);
    state.setSearchText("zzz");
    summary = state.summary();
    EXPECT_EQ(summary.countLine, "0 of 2");
    EXPECT_TRUE(summary.requestButtonsVisible);
    EXPECT_FALSE(summary.exportEnabled);
    EXPECT_FALSE(summary.promptVisible);
}

TEST_F(ListStateTest, EmptyRequestsShowThePromptOnlyWhenMonitoringIsNeeded) {
    state.setModes({Mode::requests});
    for (bool needs : {true, false}) {
        state.updateRequests(std::vector<RequestEvent>{}, "No requests yet.", needs);
        auto summary = state.summary();
        EXPECT_EQ(summary.countLine, std::nullopt);
        EXPECT_EQ(summary.emptyText, "No requests yet.");
        EXPECT_TRUE(summary.emptyVisible);
        EXPECT_EQ(summary.promptVisible, needs);
        EXPECT_FALSE(summary.exportEnabled);
    }
    state.updateRequests({request("1", "https://a.example/x")}, "No requests yet.", true);
    EXPECT_FALSE(state.summary().promptVisible);
    EXPECT_TRUE(state.summary().exportEnabled);
    EXPECT_FALSE(state.summary().emptyVisible);
}

// A program's rule (connections and hosts) tells where its requests show; a simulator rule's
// request list does not.
TEST_F(ListStateTest, OnlyAProgramsRuleShowsTheNoteOnItsRequests) {
    for (int index : {0, 1}) {
        state.selectModeIndex(index);
        EXPECT_TRUE(state.summary().programNoteVisible) << index;
    }
    state.setModes({Mode::requests});
    state.updateRequests(std::vector<RequestEvent>{}, "", true);
    EXPECT_FALSE(state.summary().programNoteVisible);
    state.setModes({Mode::connections, Mode::hosts});
    state.setSearchText("zzz"); // no match changes nothing
    EXPECT_TRUE(state.summary().programNoteVisible);
}

TEST_F(ListStateTest, KeysHostsAndOutOfRangeRows) {
    const auto& connections = state.activity().connections;
    EXPECT_EQ(state.rowKey(1), connections[1].id.uuidString());
    EXPECT_EQ(state.rowForKey(connections[2].id.uuidString()), 2);
    // A DNS lookup offers the address it went to, not the name it asked for.
    EXPECT_EQ(state.hostForRow(0), "10.0.0.53");
    for (int row : {-1, 3, 100}) {
        EXPECT_EQ(state.rowKey(row), std::nullopt);
        EXPECT_EQ(state.hostForRow(row), std::nullopt);
    }
    state.selectModeIndex(1);
    EXPECT_EQ(state.rowKey(4), "Images.CDN.example");
    state.selectModeIndex(7);
    EXPECT_EQ(state.mode(), Mode::connections);

    state.setModes({Mode::requests});
    state.updateRequests({request("r1", "https://a.example/x"), request("r2", "relative/only")}, "",
                         false);
    EXPECT_EQ(state.rowKey(1), "r2");
    EXPECT_EQ(state.hostForRow(0), "a.example");
    EXPECT_EQ(state.hostForRow(1), std::nullopt);
}

TEST_F(ListStateTest, SeenHostsIgnoreTheSearchAndKeepRepeats) {
    state.updateRequests({request("1", "https://api.example/x"), request("2", "nohost"),
                          request("3", "http://cdn.example:8080/")},
                         "", false);
    state.setSearchText("zzz");
    auto hosts = seenHosts(state.allActivity(), state.allRequests());
    ASSERT_EQ(hosts.size(), 9u);
    EXPECT_EQ(hosts.front(), "api.example");
    EXPECT_EQ(hosts[7], "api.example");
    EXPECT_EQ(hosts[8], "cdn.example");
}

TEST_F(ListStateTest, PendingConnectionSwitchesModeAndWaitsUntilListed) {
    state.selectModeIndex(1);
    auto later = tls("later.example");
    EXPECT_TRUE(state.selectConnection(later.id));
    EXPECT_EQ(state.mode(), Mode::connections);
    EXPECT_EQ(state.selectedModeIndex(), 0);
    EXPECT_EQ(state.takePendingSelection(), std::nullopt);
    EXPECT_EQ(state.pendingConnectionID(), later.id);

    auto activity = sampleActivity();
    activity.connections.push_back(later);
    state.updateActivity(activity, "");
    EXPECT_EQ(state.takePendingSelection(), 3);
    EXPECT_EQ(state.takePendingSelection(), std::nullopt);

    // Without a connections mode the id stays pending.
    state.setModes({Mode::requests});
    EXPECT_FALSE(state.selectConnection(later.id));
    EXPECT_EQ(state.takePendingSelection(), std::nullopt);
    EXPECT_EQ(state.pendingConnectionID(), later.id);
}

TEST(ConnectionListLayout, CountLineWidthAndSearchFieldClamps) {
    ConnectionListLayoutInput in;
    in.bounds = {600, 400};
    in.modeControl = {160, 20};
    in.clearButton = {50, 22};
    in.exportButton = {70, 22};
    in.inspectorButton = {90, 22};
    struct Case {
        double width;
        bool requests;
        std::optional<std::string> count;
        double searchWidth;
        double countWidth;
    };
    const Case cases[] = {
        {600, false, std::nullopt, 360, 0},      // capped at 360
        {600, false, "128 of 1024", 298, 70},    // 11 characters
        {500, false, "1280 of 10240", 164, 104}, // 13 characters: narrower field
        {300, false, "1280 of 10240", 120, 104}, // never below 120
        {600, true, std::nullopt, 192, 0},       // stops at the Inspector button
    };
    for (const auto& c : cases) {
        in.bounds.width = c.width;
        in.requestsMode = c.requests;
        in.countLine = c.count;
        auto out = layoutConnectionList(in);
        EXPECT_EQ(out.searchField, (Rect{170, 1, c.searchWidth, 22})) << c.width;
        EXPECT_EQ(out.countLine.width, c.countWidth) << c.width;
        EXPECT_EQ(out.countLine.x, 170 + c.searchWidth + 8);
    }
    in.bounds = {600, 400};
    in.modeControlHidden = true;
    in.promptLabel = {200, 18};
    in.promptButton = {180, 28};
    in.linkButton = {150, 16};
    auto out = layoutConnectionList(in);
    EXPECT_EQ(out.searchField.x, 0);
    EXPECT_EQ(out.clearButton, (Rect{550, 1, 50, 22}));
    EXPECT_EQ(out.exportButton, (Rect{472, 1, 70, 22}));
    EXPECT_EQ(out.inspectorButton, (Rect{374, 1, 90, 22}));
    EXPECT_EQ(out.scrollView, (Rect{0, 30, 600, 370}));
    EXPECT_EQ(out.emptyLabel, (Rect{0, 215, 600, 16}));
    EXPECT_DOUBLE_EQ(out.promptLabel.y, 30 + 0.35 * 370 - 40);
    EXPECT_EQ(out.promptLabel.x, 200);
    EXPECT_DOUBLE_EQ(out.promptButton.y, out.promptLabel.y + 28);
    EXPECT_DOUBLE_EQ(out.linkButton.y, out.promptButton.maxY() + 10);
    // A low list (a 600 px window): the empty text stays clear of a shown prompt.
    in.bounds = {600, 200};
    in.promptVisible = true;
    out = layoutConnectionList(in);
    EXPECT_GE(out.emptyLabel.y, out.linkButton.maxY() + 12);
    in.promptVisible = false;
    in.bounds = {600, 20};
    out = layoutConnectionList(in);
    EXPECT_EQ(out.scrollView.height, 0);
    EXPECT_EQ(out.promptLabel.y, 50);

    // A program's note: the table ends above its two lines, text over link, at the bottom.
    in.bounds = {600, 400};
    in.noteLink = {260, 20};
    in.noteLinkInset = 6; // the note's text starts where the link's does
    in.programNoteVisible = true;
    out = layoutConnectionList(in);
    EXPECT_EQ(out.scrollView, (Rect{0, 30, 600, 400 - 30 - 44}));
    EXPECT_EQ(out.noteLabel, (Rect{6, 362, 594, 16}));
    EXPECT_EQ(out.noteLink, (Rect{0, 380, 260, 20}));
    EXPECT_EQ(out.noteLink.maxY(), 400);
    in.bounds = {200, 60}; // narrower than the link, lower than the note
    out = layoutConnectionList(in);
    EXPECT_EQ(out.scrollView.height, 0);
    EXPECT_EQ(out.noteLink.width, 200);

    auto columns = columnsFor(Mode::connections);
    EXPECT_EQ(firstColumnWidth(800, columns, 3), 800 - (52 + 82 + 82 + 56 + 150 + 5 * 3) - 24);
    EXPECT_EQ(firstColumnWidth(300, columns, 3), 120);
}

std::vector<std::string> titles(const std::vector<ConnectionMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.isSeparator ? "---" : item.title);
    return out;
}

TEST_F(ListStateTest, ContextMenuItemsPerModeAndNoneWithoutHost) {
    using V = std::vector<std::string>;
    EXPECT_TRUE(contextMenuItems(state, -1).empty());
    auto items = contextMenuItems(state, 0);
    EXPECT_EQ(titles(items), (V{"Only Apply This Rule to “10.0.0.53”",
                                "Don't Apply This Rule to “10.0.0.53”", "---", "Copy Host"}));
    using Pair = std::pair<std::string, HostFilter::Mode>;
    EXPECT_EQ(std::get<Pair>(items[1].value), (Pair{"10.0.0.53", HostFilter::Mode::except}));
    EXPECT_EQ(std::get<std::string>(items[3].value), "10.0.0.53");

    state.setModes({Mode::requests});
    state.updateRequests({request("1", "https://h/p?q=1"), request("2", "nohost")}, "", false);
    EXPECT_TRUE(contextMenuItems(state, 1).empty());
    items = contextMenuItems(state, 0);
    EXPECT_EQ(titles(items),
              (V{"Open in Inspector Window", "---", "Copy as cURL", "Copy URL", "---", "Fail “h/p”",
                 "Mock This Response…", "---", "Only Apply This Rule to “h”",
                 "Don't Apply This Rule to “h”", "---", "Copy Host"}));
    EXPECT_EQ(titles(items[5].submenu), (V{"No internet", "Time out", "Status 500", "Status 503",
                                           "Status 404", "Status 401", "Slow (3 s)"}));
    EXPECT_EQ(std::get<EndpointFailure>(items[5].submenu[2].value).value, 500);
    EXPECT_EQ(std::get<std::string>(items[3].value), "https://h/p?q=1");
    EXPECT_EQ(std::get<std::string>(items[2].value), state.requests()[0]->curlCommand());

    // A path of megabytes: the title shows its start and end; the failure keeps it whole.
    const std::string path = "/" + std::string(3'000'000, 'a') + "/end";
    state.updateRequests({request("3", "https://h" + path)}, "", false);
    items = contextMenuItems(state, 0);
    EXPECT_LE(items[5].title.size(), 200u);
    EXPECT_EQ(items[5].title.substr(0, 13), "Fail “h/aaa");
    EXPECT_EQ(items[5].title.substr(items[5].title.size() - 7), "/end”");
    EXPECT_EQ(std::get<EndpointFailure>(items[5].submenu[0].value).pattern, "h" + path);
}

} // namespace
} // namespace tardigon::connection_list_state_tests
