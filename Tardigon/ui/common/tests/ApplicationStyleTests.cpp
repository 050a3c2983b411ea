// The application style's keys: Return and Enter press a focused button as Space does, whatever
// kind of button it is and wherever it sits.

#include "ui/mainwindow/StripButton.h"
#include "ui/requests/SegmentedControl.h"

#include "qt/QtTestHarness.h"

#include <QCheckBox>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace tardigon {
namespace {

TEST(ApplicationStyleTest, ReturnAndEnterPressTheFocusedButtonOfEveryKind) {
    struct Case {
        const char* name;
        bool inDialog;
        std::function<QAbstractButton*(QWidget*)> make;
    };
    const std::vector<Case> cases{
        {"push button in a window", false,
         [](QWidget* parent) { return new QPushButton(QStringLiteral("Add App…"), parent); }},
        {"push button that is not the dialog's default", true,
         [](QWidget* parent) {
             auto* button = new QPushButton(QStringLiteral("Cancel"), parent);
             button->setAutoDefault(false);
             return button;
         }},
        {"tool button", false,
         [](QWidget* parent) {
             auto* button = new QToolButton(parent);
             button->setAutoRaise(true);
             button->setAccessibleName(QStringLiteral("Remove"));
             return button;
         }},
        {"strip button", false,
         [](QWidget* parent) {
             auto* button = new StripButton(parent);
             button->setTitle(QStringLiteral("No Throttling"));
             return button;
         }},
        {"segment", false, [](QWidget* parent) { return new SegmentButton(parent); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> window(c.inDialog ? new QDialog : new QWidget);
        auto* layout = new QVBoxLayout(window.get());
        QAbstractButton* button = c.make(window.get());
        layout->addWidget(button);
        int presses = 0;
        QObject::connect(button, &QAbstractButton::clicked, [&] { ++presses; });
        int defaults = 0;
        if (c.inDialog) {
            auto* apply = new QPushButton(QStringLiteral("Apply"), window.get());
            apply->setDefault(true);
            layout->addWidget(apply);
            QObject::connect(apply, &QPushButton::clicked, [&] { ++defaults; });
        }
        window->show();
        QApplication::setActiveWindow(window.get());
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());

        QTest::keyClick(button, Qt::Key_Space);
        EXPECT_EQ(presses, 1);
        QTest::keyClick(button, Qt::Key_Return);
        EXPECT_EQ(presses, 2);
        QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(presses, 3);
        // With a modifier Return is a shortcut's, not the button's.
        QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(presses, 3);
        EXPECT_EQ(defaults, 0);
        EXPECT_TRUE(button->hasFocus());
    }
}

// A window's own Return shortcut answers only when no button holds the keys: on a focused button
// Return presses that button (a menu button opens its menu), by keypad Enter too.
TEST(ApplicationStyleTest, AWindowsReturnShortcutWaitsForTheFocusedButton) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* addApp = new QPushButton(QStringLiteral("Add App…"), &window);
    QMenu menu;
    menu.addAction(QStringLiteral("Enter App Identifier…"));
    addApp->setMenu(&menu);
    auto* other = new QPushButton(QStringLiteral("Remove"), &window);
    auto* plain = new QWidget(&window);
    plain->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(addApp);
    layout->addWidget(other);
    layout->addWidget(plain);
    int shortcuts = 0;
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), &window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, [&] { ++shortcuts; });
    }
    int presses = 0;
    QObject::connect(other, &QPushButton::clicked, [&] { ++presses; });
    window.show();
    QApplication::setActiveWindow(&window);

    struct Press {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    for (const Press& press :
         {Press{Qt::Key_Return, Qt::NoModifier}, Press{Qt::Key_Enter, Qt::KeypadModifier}}) {
        SCOPED_TRACE(press.key == Qt::Key_Return ? "Return" : "keypad Enter");
        addApp->setFocus(Qt::TabFocusReason);
        bool opened = false;
        QTimer::singleShot(0, [&] {
            opened = QApplication::activePopupWidget() == &menu;
            menu.close();
        });
        QTest::keyClick(addApp, press.key, press.modifiers);
        QTRY_VERIFY(!menu.isVisible());
        EXPECT_TRUE(opened) << "the menu did not open";
        EXPECT_EQ(shortcuts, 0);
        QApplication::setActiveWindow(&window); // offscreen, the closed menu leaves none active

        other->setFocus(Qt::TabFocusReason);
        QTest::keyClick(other, press.key, press.modifiers);
        EXPECT_EQ(presses, 1);
        EXPECT_EQ(shortcuts, 0);
        presses = 0;

        plain->setFocus(Qt::TabFocusReason);
        QTest::keyClick(plain, press.key, press.modifiers);
        EXPECT_EQ(shortcuts, 1) << "nothing else holds the keys: the window's shortcut answers";
        shortcuts = 0;
    }
}

// A check box is a toggle: Space flips it, Return leaves it and still reaches the dialog's
// default button.
TEST(ApplicationStyleTest, ReturnOnACheckBoxGoesToTheDefaultButton) {
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* box = new QCheckBox(QStringLiteral("Save as preset named"), &dialog);
    auto* apply = new QPushButton(QStringLiteral("Apply"), &dialog);
    apply->setDefault(true);
    layout->addWidget(box);
    layout->addWidget(apply);
    int applied = 0;
    QObject::connect(apply, &QPushButton::clicked, [&] { ++applied; });
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    box->setFocus(Qt::TabFocusReason);
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(box->isChecked());
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(applied, 1);
}

} // namespace
} // namespace tardigon
