#include "viewmodels/common/ViewGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tardigon {
namespace {

TEST(ClampedInset, OriginStopsAtTheCentreAndSizeAtZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Rect in;
        double dx, dy;
        Rect out;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, 8, 0, {5, 0, 0, 10}},        {{0, 0, 10, 10}, 2, 0, {2, 0, 6, 10}},
        {{3, 4, 10, 20}, 5, 10, {8, 14, 0, 0}},       {{3, 4, 10, 20}, 1, 2, {4, 6, 8, 16}},
        {{0, 0, 10, 10}, -2, -1, {-2, -1, 14, 12}},   {{0, 0, 0, 0}, 4, 4, {0, 0, 0, 0}},
        {{0, 0, 10, 10}, nan, nan, {nan, nan, 0, 0}},
    };
    for (const Case& c : cases) {
        Rect r = clampedInset(c.in, c.dx, c.dy);
        SCOPED_TRACE(::testing::Message() << c.in.width << "x" << c.in.height << " by " << c.dx);
        // A NaN inset leaves no meaningful origin; only the size is promised.
        if (!std::isnan(c.dx)) {
            EXPECT_EQ(r.x, c.out.x);
            EXPECT_EQ(r.y, c.out.y);
        }
        EXPECT_EQ(r.width, c.out.width);
        EXPECT_EQ(r.height, c.out.height);
    }
}

TEST(StatusPillGeometry, PlacesDotAndLabelAndMeasuresWidth) {
    StatusPillGeometry g = statusPillGeometry({0, 0, 200, 24});
    EXPECT_EQ(g.cornerRadius, 12);
    EXPECT_EQ(g.dot, (Rect{10, 8, 8, 8}));
    EXPECT_EQ(g.label, (Rect{22, 4, 170, 16}));
    EXPECT_EQ(statusPillWidth(0), 34);
    EXPECT_EQ(statusPillWidth(80.2), 115);
}

TEST(SectionBoxGeometry, InsetsBodyAndSpansDividers) {
    SectionBoxGeometry none = sectionBoxGeometry({0, 0, 300, 100}, {});
    EXPECT_EQ(none.body, (Rect{0.5, 0.5, 299, 99}));
    EXPECT_TRUE(none.dividerLines.empty());
    SectionBoxGeometry two = sectionBoxGeometry({0, 0, 300, 100}, {40, 70});
    ASSERT_EQ(two.dividerLines.size(), 2u);
    EXPECT_EQ(two.dividerLines[0], (Rect{14, 40, 272, 1}));
    EXPECT_EQ(two.dividerLines[1], (Rect{14, 70, 272, 1}));
}

} // namespace
} // namespace tardigon
