#include "viewmodels/mainwindow/EmptyStateLayout.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

TEST(EmptyStateSteps, StyleAndBadgeByState) {
    using C = BadgeLook::Circle;
    using M = BadgeLook::Mark;
    struct Case {
        StepState state;
        StepStyle style;
        BadgeLook badge;
    };
    const Case cases[] = {
        {StepState::done, {false, false, false, true}, {C::filledGreen, M::check, true}},
        {StepState::current, {true, false, false, true}, {C::filledAccent, M::number, true}},
        {StepState::upcoming, {false, true, true, false}, {C::outlinedTertiary, M::number, false}},
        {StepState::blocked, {true, false, false, true}, {C::filledOrange, M::exclamation, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stepStyle(c.state), c.style) << int(c.state);
        EXPECT_EQ(badgeLook(c.state), c.badge) << int(c.state);
    }
    EXPECT_EQ(badgeCheckMark(22), (std::vector<Point>{{6.5, 11.5}, {9.5, 14.5}, {15.5, 8}}));
    EXPECT_EQ(badgeCheckMark(44), (std::vector<Point>{{13, 23}, {19, 29}, {31, 16}}));
}

TEST(EmptyStateSteps, RowHeightAndPlaces) {
    EXPECT_EQ(stepRowHeight(16, 0), 37);
    EXPECT_EQ(stepRowHeight(0, 0), 22) << "never below the badge";
    EXPECT_EQ(stepRowHeight(32, 24), 32 + 21 + 24 + 10);

    auto g = stepRowGeometry(492, 32, {{0, 0, 80, 24}, {0, 0, 60, 24}});
    EXPECT_EQ(g.badge, (Rect{0, -2, 22, 22}));
    EXPECT_EQ(g.title, (Rect{34, 0, 458, 18}));
    EXPECT_EQ(g.detail, (Rect{34, 21, 458, 32}));
    EXPECT_EQ(g.buttons, (std::vector<Rect>{{28, 63, 80, 24}, {110, 63, 60, 24}}));
}

TEST(EmptyStateSteps, BlockLayoutCentredAndClamped) {
    // No steps: a 14-point box without dividers.
    auto none = emptyStateGeometry({0, 0, 900, 700}, 32, {});
    EXPECT_EQ(none.stepsBox.height, 14);
    EXPECT_TRUE(none.dividers.empty());

    // Three rows: two dividers, 14 below the row above and 15 above the row below.
    auto three = emptyStateGeometry({0, 0, 900, 700}, 32, {37, 71, 37});
    EXPECT_EQ(three.dividers, (std::vector<double>{65, 165}));
    EXPECT_EQ(three.rows,
              (std::vector<Rect>{{14, 14, 492, 37}, {14, 80, 492, 71}, {14, 180, 492, 37}}));
    EXPECT_EQ(three.stepsBox.height, 231);
    const double top = (700 - (96 + 32 + 24 + 231)) / 2.0 - 20;
    EXPECT_EQ(three.icon, (Rect{420, top, 60, 48}));
    EXPECT_EQ(three.title, (Rect{190, top + 62, 520, 26}));
    EXPECT_EQ(three.message, (Rect{190, top + 96, 520, 32}));
    EXPECT_EQ(three.stepsBox, (Rect{190, top + 152, 520, 231}));

    struct Case {
        double width;
        double content;
    };
    for (Case c : {Case{500, 436}, Case{583, 519}, Case{584, 520}, Case{1200, 520}})
        EXPECT_EQ(emptyStateContentWidth(c.width), c.content) << c.width;

    EXPECT_EQ(emptyStateGeometry({0, 0, 600, 100}, 32, {37, 37}).icon.y, 24)
        << "a short view never lifts the icon above 24";
}

} // namespace
} // namespace tardigon
