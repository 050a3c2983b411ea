// The application style's keys: Return and Enter press a focused button as Space does, whatever
// kind of button it is and wherever it sits.

#include "ui/mainwindow/StripButton.h"
#include "ui/requests/SegmentedControl.h"

#include "qt/QtTestHarness.h"

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QTest>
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
