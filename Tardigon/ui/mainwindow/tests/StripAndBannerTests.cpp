// The strip buttons, their popover and the relaunch banner.

#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/Spinner.h"
#include "ui/mainwindow/RelaunchBannerView.h"
#include "ui/mainwindow/StripButton.h"
#include "ui/mainwindow/StripPopover.h"

#include "qt/QtTestHarness.h"

#include <QAccessible>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace tardigon {
namespace {

class StripTest : public ::testing::Test {
protected:
    void TearDown() override { qttest::setDarkMode(false); }
};
using BannerTest = StripTest;

TEST_F(StripTest, ButtonSizeFollowsTheTitleAndIsCapped) {
    StripButton button;
    EXPECT_EQ(button.sizeHint(), QSize(56, 26));
    button.setTitle(QStringLiteral("3G"));
    const int width = button.sizeHint().width();
    EXPECT_GT(width, 56);
    EXPECT_EQ(button.accessibleName(), "3G");
    button.setTitle(QString(200, QChar('x')));
    EXPECT_EQ(button.sizeHint(), QSize(280, 26));
    button.resize(button.sizeHint());
    EXPECT_TRUE(button.shownTitle().endsWith(QChar(0x2026)));
}

TEST_F(StripTest, ClicksOnlyWhenReleasedInsideAndPressableByAccessibility) {
    QWidget window;
    auto* button = new StripButton(&window);
    button->setTitle(QStringLiteral("No Throttling"));
    button->setGeometry(10, 10, button->sizeHint().width(), 26);
    window.resize(300, 60);
    window.show();
    int clicks = 0;
    button->onClick = [&] { ++clicks; };
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(button->isPressed());
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(250, 10));
    EXPECT_FALSE(button->isPressed());
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicks, 1);

    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(a11y->text(QAccessible::Name), "No Throttling");
    a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks, 2);
    button->onClick = nullptr;
    a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

TEST_F(StripTest, StripScreenshotsShowHighlightedAndDimmedButtons) {
    QWidget window;
    window.resize(640, 50);
    struct Pill {
        const char* symbol;
        const char* title;
        bool highlighted;
        bool dimmed;
    };
    int x = 12;
    for (const Pill& p :
         {Pill{"iphone", "iPhone 15", false, false}, Pill{"speedometer", "3G", true, false},
          Pill{"bolt.horizontal", "Requests time out \u00B7 2 endpoints", true, true},
          Pill{"globe", "All Hosts", false, true},
          Pill{"no.such.symbol", "Unknown", false, false}}) {
        auto* button = new StripButton(&window);
        button->setSymbol(QString::fromUtf8(p.symbol));
        button->setTitle(QString::fromUtf8(p.title));
        button->setHighlightedState(p.highlighted);
        button->setDimmed(p.dimmed);
        button->setGeometry(x, 12, button->sizeHint().width(), 26);
        x += button->width() + 8;
    }
    window.resize(x + 4, 50);
    window.show();
    qttest::saveScreenshot(&window, "strip-light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(&window, "strip-dark");
}

TEST_F(StripTest, PopoverFitsItsContentAndKeepsItAcrossShowings) {
    QWidget window;
    auto* anchor = new StripButton(&window);
    anchor->setTitle(QStringLiteral("All Hosts"));
    anchor->setGeometry(20, 20, anchor->sizeHint().width(), 26);
    window.resize(500, 300);
    window.show();

    double contentHeight = 40;
    std::vector<QRectF> laidOut;
    StripPopover popover(
        420, [&](double w) { return w == 388 ? contentHeight : -1; },
        [&](const QRectF& r) { laidOut.push_back(r); });
    auto* label = new QLabel(QStringLiteral("Pane"), popover.content());

    popover.updateSize(); // never shown: nothing happens
    EXPECT_EQ(popover.popover(), nullptr);

    popover.show(anchor);
    QFrame* first = popover.popover();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(qttest::waitUntil([&] { return first->isVisible() && !laidOut.empty(); }));
    EXPECT_EQ(first->size(), QSize(420, 72));
    EXPECT_EQ(laidOut.back(), QRectF(16, 16, 388, 40));

    contentHeight = 100;
    popover.updateSize();
    EXPECT_EQ(first->size(), QSize(420, 132));
    qttest::saveScreenshot(first, "popover");

    // A second showing replaces the popup; the pane and its views stay.
    popover.show(anchor);
    EXPECT_NE(popover.popover(), first);
    EXPECT_EQ(label->parentWidget(), popover.content());
    EXPECT_TRUE(qttest::waitUntil([&] { return popover.isShown(); }));
    popover.popover()->close();
    contentHeight = 10;
    popover.updateSize(); // closed: nothing happens
    EXPECT_EQ(popover.popover()->height(), 132);
}

TEST_F(BannerTest, ShowsEachStateAndReportsItsControls) {
    QWidget window;
    window.resize(640, 200);
    auto* banner = new RelaunchBannerView(&window);
    window.show();
    EXPECT_TRUE(banner->isHidden());
    int relaunches = 0;
    std::vector<bool> autoChanges;
    banner->onRelaunch = [&] { ++relaunches; };
    banner->onAutoRelaunchChange = [&](bool on) { autoChanges.push_back(on); };

    struct Case {
        const char* name;
        RelaunchState state;
        bool controls;
        bool spinner;
    };
    const Case cases[] = {
        {"needed-one", RelaunchState::Needed{{"Maps on iPhone 15"}, "you added this rule"}, true,
         false},
        {"needed-three",
         RelaunchState::Needed{{"Maps on iPhone 15", "Weather on iPhone 15", "News on iPad Air"},
                               "the proxy started"},
         true, false},
        {"relaunching", RelaunchState::Relaunching{{"Maps on iPhone 15"}}, false, true},
        {"relaunched", RelaunchState::Relaunched{{"Maps on iPhone 15", "News on iPad Air"}}, false,
         false},
        {"failed", RelaunchState::Failed{"Maps on iPhone 15", "The app could not be launched."},
         true, false},
    };
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        for (const Case& c : cases) {
            banner->update(c.state, true);
            EXPECT_FALSE(banner->isHidden()) << c.name;
            EXPECT_EQ(banner->button()->isHidden(), !c.controls) << c.name;
            EXPECT_EQ(banner->autoCheckbox()->isHidden(), !c.controls) << c.name;
            EXPECT_EQ(banner->spinner()->isRunning(), c.spinner) << c.name;
            EXPECT_EQ(banner->iconView()->isHidden(), c.spinner) << c.name;
            const double h = banner->heightForWidth(600);
            if (c.controls) {
                EXPECT_GE(h, banner->button()->geometry().bottom() + 1 + 12) << c.name;
            }
            banner->setGeometry(20, 20, 600, static_cast<int>(h));
            qttest::saveScreenshot(banner, QString::fromUtf8(c.name) + (dark ? "-dark" : "-light"));
        }
    }
    // The colours follow the appearance without a new state.
    const QColor darkRed = banner->tint();
    qttest::setDarkMode(false);
    EXPECT_NE(banner->tint(), darkRed);
    EXPECT_EQ(banner->titleLabel()->text(), "Couldn't relaunch Maps on iPhone 15");
    EXPECT_EQ(banner->button()->text(), "Try Again");

    banner->button()->click();
    EXPECT_EQ(relaunches, 1);
    banner->autoCheckbox()->click();
    EXPECT_EQ(autoChanges, std::vector<bool>{false});

    // Hidden still sets the check box; narrow widths keep a 50-pixel text column.
    banner->update(RelaunchState::Hidden{}, true);
    EXPECT_TRUE(banner->isHidden());
    EXPECT_TRUE(banner->autoCheckbox()->isChecked());
    banner->update(RelaunchState::Failed{"A", "B"}, false);
    banner->heightForWidth(120);
    EXPECT_EQ(banner->titleLabel()->width(), 50);
}

} // namespace
} // namespace tardigon
