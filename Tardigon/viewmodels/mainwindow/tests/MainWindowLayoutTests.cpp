#include "viewmodels/mainwindow/MainWindowLayout.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

MainWindowLayoutInput window(double width, double height, bool hasRules) {
    MainWindowLayoutInput in;
    in.width = width;
    in.height = height;
    in.hasRules = hasRules;
    in.pillWidth = 120;
    in.pillHeight = 24;
    return in;
}

TEST(MainWindowLayout, DetailsPaneAndEditorWidths) {
    struct Case {
        double contentWidth;
        double pane;
        double editor;
    };
    const Case cases[] = {{629, 283.05, 344.95}, {800, 360, 439}, {1400, 728, 671}};
    for (const auto& c : cases) {
        auto in = window(271 + c.contentWidth, 620, true);
        in.showsDetailsPane = true;
        auto out = layoutMainWindow(in);
        EXPECT_NEAR(out.detailsWidth, c.pane, 1e-9) << c.contentWidth;
        EXPECT_NEAR(out.editorScrollView.width, c.editor, 1e-9) << c.contentWidth;
        EXPECT_NEAR(out.detailsPane.x, in.width - c.pane, 1e-9);
        EXPECT_EQ(out.detailsPane.y, 52);
        EXPECT_NEAR(out.detailsSeparator.x, in.width - c.pane - 1, 1e-9);
    }
    auto in = window(900, 620, true);
    EXPECT_EQ(layoutMainWindow(in).editorScrollView.width, 629);
    EXPECT_EQ(layoutMainWindow(in).detailsWidth, 0);
}

TEST(MainWindowLayout, SidebarShiftsContentBy271AndNoticePushesTheEditorDown) {
    auto in = window(900, 620, false);
    in.layoutNotice = true;
    in.noticeLabelHeight = [](double width) {
        EXPECT_EQ(width, 720 - 54);
        return 31.2;
    };
    auto out = layoutMainWindow(in);
    EXPECT_TRUE(out.sidebarHidden);
    EXPECT_EQ(out.topSeparator, (Rect{0, 51, 900, 1}));
    EXPECT_EQ(out.emptyState, (Rect{0, 52, 900, 568}));
    ASSERT_TRUE(out.noticeBox);
    EXPECT_EQ(*out.noticeBox, (Rect{28, 68, 720, 60}));
    EXPECT_EQ(out.noticeLabel, (Rect{40, 14, 666, 32}));
    EXPECT_EQ(out.editorScrollView.y, 128);

    in.hasRules = true;
    in.noticeLabelHeight = nullptr;
    out = layoutMainWindow(in);
    EXPECT_FALSE(out.sidebarHidden);
    EXPECT_EQ(out.noticeBox->x, 28 + 271);
    EXPECT_EQ(out.noticeBox->width, 629 - 56);
    EXPECT_EQ(out.noticeLabel.height, 16);
    EXPECT_EQ(out.topSeparator, (Rect{271, 51, 629, 1}));
    EXPECT_EQ(out.tableScrollView, (Rect{0, 52, 270, 538}));
    EXPECT_EQ(out.addButton, (Rect{10, 593, 24, 24}));
    EXPECT_EQ(out.sidebarSeparator, (Rect{270, 0, 1, 620}));

    // With the details pane open the box keeps to the editor's column: 629 − 284.05 − 56.
    in.showsDetailsPane = true;
    out = layoutMainWindow(in);
    EXPECT_NEAR(out.noticeBox->width, 288.95, 1e-9);
    EXPECT_LE(out.noticeBox->maxX(), out.detailsSeparator.x);
    EXPECT_EQ(out.detailsPane.y, 52);
}

TEST(MainWindowLayout, TopBarButtonsRightToLeftAndHiddenOnesTakeNoSpace) {
    auto in = window(900, 620, true);
    in.turnOnButton = Rect{0, 0, 64, 22};
    auto out = layoutMainWindow(in);
    EXPECT_EQ(out.statusPill, (Rect{764, 14, 120, 24}));
    EXPECT_EQ(out.turnOnButton, (Rect{692, 15, 64, 22}));
    EXPECT_FALSE(out.installButton);
    in.installButton = Rect{0, 0, 110, 22};
    out = layoutMainWindow(in);
    EXPECT_EQ(out.installButton, (Rect{574, 15, 110, 22}));
}

TEST(MainWindowLayout, SmallWindowsGiveNoNegativeSizes) {
    auto in = window(300, 60, true);
    in.layoutNotice = true;
    in.showsDetailsPane = true;
    auto out = layoutMainWindow(in);
    EXPECT_EQ(out.noticeBox->width, 0);
    EXPECT_EQ(out.noticeLabel.width, 0);
    EXPECT_EQ(out.tableScrollView.height, 0);
    EXPECT_GE(out.editorScrollView.width, 0);
    EXPECT_GE(out.editorScrollView.height, 0);
    EXPECT_GE(out.detailsPane.height, 0);
}

} // namespace
} // namespace tardigon
