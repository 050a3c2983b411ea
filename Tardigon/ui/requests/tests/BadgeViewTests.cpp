#include "ui/common/ElidedLabel.h"
#include "ui/requests/BadgeView.h"

#include "qt/QtTestHarness.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QHBoxLayout>

#include <cmath>

namespace tardigon {
namespace {

class BadgeViewTest : public ::testing::Test {
protected:
    void TearDown() override { qttest::setDarkMode(false); }
};

TEST_F(BadgeViewTest, EmptyBadgeIsTwelveByEighteenAndFitsItsText) {
    QWidget host;
    BadgeView& badge = *new BadgeView(&host);
    EXPECT_EQ(badge.fittingSize(), QSize(12, 18));
    EXPECT_EQ(badge.color(), Theme::shared().color(SemanticColor::systemGray));

    badge.set("200 OK · mocked", SemanticColor::systemPurple);
    const int textWidth = static_cast<int>(
        std::ceil(QFontMetricsF(badge.label()->font()).horizontalAdvance("200 OK · mocked")));
    EXPECT_EQ(badge.fittingSize(), QSize(textWidth + 12, 18));
    badge.resize(badge.fittingSize());
    host.show();
    EXPECT_EQ(badge.label()->geometry(), QRect(6, 2, textWidth, 14));
    EXPECT_FALSE(badge.label()->isElided());
    EXPECT_EQ(badge.label()->textColor(), Theme::shared().color(SemanticColor::systemPurple));
}

TEST_F(BadgeViewTest, ExposesItsTextAsStaticTextToAccessibility) {
    BadgeView badge;
    badge.set("POST", SemanticColor::systemGreen);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&badge);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::StaticText);
    EXPECT_EQ(node->text(QAccessible::Name), "POST");
}

TEST_F(BadgeViewTest, ScreenshotsLightAndDark) {
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QWidget row;
        auto* layout = new QHBoxLayout(&row);
        const std::pair<const char*, SemanticColor> badges[] = {
            {"GET", SemanticColor::systemBlue},
            {"DELETE", SemanticColor::systemRed},
            {"200 OK", SemanticColor::systemGreen},
            {"200 OK · mocked", SemanticColor::systemPurple},
            {"Offline · injected", SemanticColor::systemOrange},
            {"Pending", SemanticColor::systemGray},
        };
        for (const auto& [text, color] : badges) {
            auto* badge = new BadgeView;
            badge->set(text, color);
            layout->addWidget(badge);
        }
        row.setAutoFillBackground(true);
        row.show();
        qttest::saveScreenshot(&row, dark ? "dark" : "light");
    }
}

} // namespace
} // namespace tardigon
