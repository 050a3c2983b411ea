// The host filter editor and the endpoint failures list.

#include "viewmodels/editor/EndpointListModel.h"
#include "viewmodels/editor/HostFilterModel.h"

#include <gtest/gtest.h>

namespace tardigon::editor_lists_model_tests {
namespace {

using HostItem = HostFilterModel::Item;
using Strings = std::vector<std::string>;

TEST(HostFilterModel, ReportsCleanedPatternsByItem) {
    HostFilterModel model;
    model.show(std::nullopt);
    EXPECT_EQ(model.selected, HostItem::allHosts);
    EXPECT_TRUE(model.patterns.empty());
    EXPECT_EQ(model.reportedFilter(), std::nullopt);
    EXPECT_EQ(model.height(16), 25);

    // A stored filter may hold untrimmed or blank patterns: reported trimmed and without blanks,
    // kept as they are in the editor; letter case, repeats and order stay.
    model.show(HostFilter{HostFilter::Mode::except, {" a.com\t", "  ", "B.com", "a.com"}});
    EXPECT_EQ(model.selected, HostItem::allExcept);
    EXPECT_EQ(model.height(32), 95);
    EXPECT_EQ(model.reportedFilter(),
              (HostFilter{HostFilter::Mode::except, {"a.com", "B.com", "a.com"}}));
    EXPECT_EQ(model.patterns.size(), 4u);

    // "All hosts" keeps the tokens; choosing a list item again reports them with that mode.
    model.selected = HostItem::allHosts;
    EXPECT_EQ(model.reportedFilter(), std::nullopt);
    model.selected = HostItem::onlyThese;
    EXPECT_EQ(model.reportedFilter()->mode, HostFilter::Mode::only);

    // An empty list is still a filter of that mode.
    model.patterns.clear();
    EXPECT_EQ(model.reportedFilter(), (HostFilter{HostFilter::Mode::only, {}}));
}

TEST(HostFilterModel, AddHostSwitchesTheModeAndSkipsExactRepeats) {
    HostFilterModel model;
    model.addHost("api.example.com", HostFilter::Mode::only);
    EXPECT_EQ(model.selected, HostItem::onlyThese);
    model.addHost("api.example.com", HostFilter::Mode::except);
    EXPECT_EQ(model.selected, HostItem::allExcept);
    EXPECT_EQ(model.patterns, Strings{"api.example.com"});
    model.addHost("API.example.com", HostFilter::Mode::except);
    EXPECT_EQ(model.patterns, (Strings{"api.example.com", "API.example.com"}));
}

TEST(HostFilterModel, TokensEndAtCommaSpaceAndLineFeed) {
    EXPECT_EQ(hostTokens("a.com, b.com"), (Strings{"a.com", "b.com"}));
    EXPECT_EQ(hostTokens("a.com\nb.com c.com,,d.com "),
              (Strings{"a.com", "b.com", "c.com", "d.com"}));
    EXPECT_EQ(hostTokens(" , \n"), Strings{});
    EXPECT_EQ(tokenStart("a.com, exa", 10), 7u);
    EXPECT_EQ(tokenStart("exa", 3), 0u);
    EXPECT_EQ(tokenStart("a.com,", 99), 6u);
}

TEST(HostFilterModel, CompletionsWithoutRepeatsInByteOrder) {
    const Strings seen{"beta.example.com", "Alpha.example.com", "Alpha.example.com",
                       "cdn.other.net"};
    struct Case {
        const char* typed;
        Strings out;
    };
    const Case cases[] = {
        {"ALP", {"Alpha.example.com"}},
        {"example", {"Alpha.example.com", "beta.example.com"}},
        {"", {}},
        {"zzz", {}},
        {"E", {"Alpha.example.com", "beta.example.com", "cdn.other.net"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostCompletions(c.typed, seen), c.out) << c.typed;
    // Byte order: upper case sorts before lower case.
    EXPECT_EQ(hostCompletions("x", {"x.b", "X.a", "x.a"}), (Strings{"X.a", "x.a", "x.b"}));
}

EndpointFailure entry(std::string pattern, EndpointFailure::Kind kind, double value) {
    EndpointFailure f;
    f.id = UUID::random();
    f.pattern = std::move(pattern);
    f.kind = kind;
    f.value = value;
    return f;
}

TEST(EndpointListModel, RowsSayWhatTheyDo) {
    using K = EndpointFailure::Kind;
    EndpointFailure mock = entry("api.example.com/a", K::mock, 0);
    mock.mock = MockResponse{201, {}, ""};
    EXPECT_EQ(endpointRow(mock),
              (EndpointRow{"api.example.com/a", "Mock 201", true, "Stop mocking this endpoint"}));
    EXPECT_EQ(endpointRow(entry("x/y", K::status, 503)),
              (EndpointRow{"x/y", "Status 503", false, "Stop failing this endpoint"}));
    EXPECT_EQ(endpointRow(entry("x", K::delay, 2.5)).kindTitle, "Slow (2.5 s)");
}

TEST(EndpointListModel, AlertOffersSevenChoicesAndAddsOnlyForAPattern) {
    EXPECT_EQ(failureChoiceTitles(), (Strings{"No internet", "Time out", "Status 500", "Status 503",
                                              "Status 404", "Status 401", "Slow (3 s)"}));
    const auto status503 = chosenFailure("  api.example.com/v1/login\t", 3);
    ASSERT_TRUE(status503);
    EXPECT_EQ(status503->pattern, "api.example.com/v1/login");
    EXPECT_EQ(status503->kind, EndpointFailure::Kind::status);
    EXPECT_EQ(status503->value, 503);
    EXPECT_FALSE(status503->mock);
    EXPECT_NE(chosenFailure("a", 0)->id, chosenFailure("a", 0)->id);
    EXPECT_EQ(chosenFailure("a", 1)->value, 60);
    for (const char* blank : {"", "   ", "\t"})
        EXPECT_FALSE(chosenFailure(blank, 0)) << "'" << blank << "'";
    EXPECT_FALSE(chosenFailure("a", 7));
    EXPECT_FALSE(chosenFailure("a", -1));
}

TEST(EndpointListModel, RemoveByPositionAndReplaceById) {
    using K = EndpointFailure::Kind;
    std::vector<EndpointFailure> list{entry("a", K::offline, 0), entry("b", K::mock, 0),
                                      entry("c", K::timeout, 60)};
    const std::vector<EndpointFailure> original = list;
    EXPECT_FALSE(removeEndpoint(list, 3));
    EXPECT_FALSE(removeEndpoint(list, -1));
    ASSERT_TRUE(removeEndpoint(list, 1));
    EXPECT_EQ(list, (std::vector<EndpointFailure>{original[0], original[2]}));

    EndpointFailure edited = original[2];
    edited.pattern = "c2";
    EXPECT_TRUE(replaceEndpoint(list, edited));
    EXPECT_EQ(list[1].pattern, "c2");
    // An entry removed while its editor was open takes nothing.
    EndpointFailure gone = original[1];
    gone.pattern = "changed";
    EXPECT_FALSE(replaceEndpoint(list, gone));
    EXPECT_EQ(list.size(), 2u);
}

TEST(EndpointListModel, LayoutStacksRowsAndButtons) {
    const EndpointListLayout empty = endpointListLayout(400, 30, 0);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.buttonsY, 22 + 30 + 10);

    const EndpointListLayout two = endpointListLayout(400, 30, 2);
    ASSERT_EQ(two.rows.size(), 2u);
    EXPECT_EQ(two.rows[1].frame, (Rect{0, 86, 400, 26}));
    EXPECT_EQ(two.rows[0].pattern, (Rect{26, 5, 228, 16}));
    EXPECT_EQ(two.rows[0].kind, (Rect{264, 5, 110, 16}));
    EXPECT_EQ(two.rows[0].edit, (Rect{382, 4, 18, 18}));
    EXPECT_EQ(two.buttonsY, 114);
}

} // namespace
} // namespace tardigon::editor_lists_model_tests
