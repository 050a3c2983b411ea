// What a screen reader finds focused in a window, through the application's accessibility.

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QtTest/QTest>

namespace tardigon {
namespace {

// A body text area reached by Tab, as the mock editor's: the area is the one focused object, not
// its unnamed viewport beside it.
TEST(FocusedObjects, ATextAreaWithTheKeysIsFocusedAloneAndNamed) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Edit Mock"));
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    field->setAccessibleName(QStringLiteral("Content type"));
    auto* body = new QPlainTextEdit(&window);
    body->setAccessibleName(QStringLiteral("Body"));
    body->setTabChangesFocus(true);
    layout->addWidget(field);
    layout->addWidget(body);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    field->setFocus(Qt::TabFocusReason);
    qttest::FocusReportAudit reader;
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), body);
    QTest::qWait(20);
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
}

// Minimized, a window is still named by its title, a main window as a plain one; a window whose
// code gave it an icon text of its own keeps that.
TEST(WindowNames, AMinimizedWindowKeepsItsTitleAsItsName) {
    QMainWindow main;
    main.setWindowTitle(QStringLiteral("Tardigon"));
    QWidget plain;
    plain.setWindowTitle(QStringLiteral("Requests"));
    QWidget own;
    own.setWindowTitle(QStringLiteral("Guide"));
    own.setWindowIconText(QStringLiteral("Automation Guide"));
    const std::vector<std::pair<QWidget*, QString>> cases{
        {&main, QStringLiteral("Tardigon")},
        {&plain, QStringLiteral("Requests")},
        {&own, QStringLiteral("Automation Guide")}};
    for (const auto& [window, name] : cases) {
        SCOPED_TRACE(name.toStdString());
        window->show();
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());
        EXPECT_EQ(QAccessible::queryAccessibleInterface(window)->text(QAccessible::Name), name);
        // A title changed while minimized is the name from then on.
        if (window != &own) {
            window->setWindowTitle(name + QStringLiteral(" 2"));
            EXPECT_EQ(QAccessible::queryAccessibleInterface(window)->text(QAccessible::Name),
                      name + QStringLiteral(" 2"));
        }
    }
}

// Minimized while it has the keys, with no other window to take them (the window manager leaves
// the input focus on it), a window holds no focused control; restored, the control has the keys
// again.
TEST(WindowNames, AMinimizedWindowLetsGoOfTheKeysUntilRestored) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tardigon"));
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QLineEdit(&window);
    first->setAccessibleName(QStringLiteral("Search"));
    auto* second = new QLineEdit(&window);
    second->setAccessibleName(QStringLiteral("Host names"));
    layout->addWidget(first);
    layout->addWidget(second);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    second->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), second);

    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    for (QLineEdit* field : {first, second})
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(field)->state().focused)
            << field->accessibleName().toStdString();

    window.showNormal();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::focusWidget() == second; }));
}

// Shift+F10 opens the focused control's context menu, as the Menu key does; other keys on F10
// do not.
TEST(ContextMenuKey, ShiftF10OpensTheFocusedControlsContextMenu) {
    class Field : public QLineEdit {
    public:
        int menus = 0;
        QContextMenuEvent::Reason reason = QContextMenuEvent::Mouse;

    protected:
        void contextMenuEvent(QContextMenuEvent* event) override {
            ++menus;
            reason = event->reason();
        }
    };
    QWidget window;
    window.setWindowTitle(QStringLiteral("Menus"));
    auto* field = new Field;
    field->setAccessibleName(QStringLiteral("Field"));
    (new QVBoxLayout(&window))->addWidget(field);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_F10, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_F10);
    EXPECT_EQ(field->menus, 0);
    QTest::keyClick(field, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(field->menus, 1);
    EXPECT_EQ(field->reason, QContextMenuEvent::Keyboard);
}

} // namespace
} // namespace tardigon
